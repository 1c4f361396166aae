/*
 * Builds Radiance HDR files byte by byte and checks that decode_image returns the exact float
 * pixels or the expected error. Two pictures serve most tests: flat_3x2 with plain pixels, and
 * mixed_8x2 with one run-length encoded and one flat scanline, each paired with its expected
 * values. mixed_8x2 also takes the header and resolution line as parameters, so the layout tests
 * vary the text while the pixel data stays the same. A change to either picture's bytes must be
 * matched in its values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image_io/image_reader.hpp"
#include "support/byte_builder.hpp"
#include "support/decode_check.hpp"
#include "support/image_expectations.hpp"

namespace halvo::testing {
namespace {

using failure::ErrorKind;
using image_io::decode_image;
using image_io::PixelLayout;

// The empty line at the end closes the header, and the resolution line must follow directly.
constexpr const char* standard_header = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n";

// 3 × 2 flat pixels (narrower than 8, so never run-length encoded): mantissas and exponents
// chosen so every value is exact, mantissa × 2^(exponent − 136).
std::vector<std::uint8_t> flat_3x2() {
  // The first pixel has exponent 129, so 128 × 2^(129 − 136) = 1.0. The fourth has mantissas 10,
  // 20, 30 but exponent 0, which means black whatever the mantissas are. The last gives 200 × 2^4
  // = 3200.
  return ByteBuilder()
      .text(standard_header)
      .text("-Y 2 +X 3\n")
      .bytes({128, 64, 32, 129, 0, 0, 0, 0, 255, 0, 1, 136})
      .bytes({10, 20, 30, 0, 1, 2, 3, 128, 200, 100, 50, 140});
}
const std::vector<float> flat_3x2_values{
    1.0F, 0.5F, 0.25F, 0.0F,       0.0F,       0.0F,       255.0F,  0.0F,    1.0F,
    0.0F, 0.0F, 0.0F,  1 / 256.0F, 2 / 256.0F, 3 / 256.0F, 3200.0F, 1600.0F, 800.0F};

// 8 × 2: the first scanline run-length encoded (red a run, green literal, blue a run then a
// literal, exponent a run), the second flat.
std::vector<std::uint8_t> mixed_8x2(const char* header, const char* resolution = "-Y 2 +X 8\n") {
  ByteBuilder file;
  file.text(header).text(resolution);
  // The bytes 2, 2 mark an encoded scanline and the next two hold its width, high byte first,
  // which must equal the picture's 8. The four components follow one after another, not pixel by
  // pixel.
  file.bytes({2, 2, 0, 8});
  // A count above 128 is a run of count − 128 copies of the next byte, so red is 128 eight times.
  file.bytes({128 + 8, 128});
  // A count up to 128 announces that many literal bytes, here eight different greens.
  file.bytes({8, 0, 16, 32, 64, 96, 128, 192, 255});
  // Blue joins two packets, a run of four zeros and four literals, which together must fill the 8
  // columns exactly.
  file.bytes({128 + 4, 0, 4, 64, 128, 32, 8});
  file.bytes({128 + 8, 129});
  // These pixels do not begin with 2, 2, so the scanline is read as flat. With exponent 130 the
  // scale is 1/64, giving 1.0, 0.5 and 0.25.
  for (int i = 0; i < 8; ++i) {
    file.bytes({64, 32, 16, 130});
  }
  return file;
}
// Puts the separate components of the first scanline back into pixel order. Its exponent is 129,
// so a value is its mantissa / 128: green 255 gives 1.9921875 and blue 8 gives 0.0625.
std::vector<float> mixed_8x2_values() {
  const std::vector<float> green{0, 0.125F, 0.25F, 0.5F, 0.75F, 1, 1.5F, 1.9921875F};
  const std::vector<float> blue{0, 0, 0, 0, 0.5F, 1, 0.25F, 0.0625F};
  std::vector<float> values;
  for (std::size_t i = 0; i < 8; ++i) {
    values.insert(values.end(), {1.0F, green[i], blue[i]});
  }
  for (std::size_t i = 0; i < 8; ++i) {
    values.insert(values.end(), {1.0F, 0.5F, 0.25F});
  }
  return values;
}

TEST(RadianceHdrReader, DecodesFlatAndRunLengthScanlines) {
  EXPECT_TRUE(
      has_image(decode_image("x.hdr", flat_3x2()), 3, 2, PixelLayout::rgb32f, flat_3x2_values));
  EXPECT_TRUE(has_image(decode_image("X.HDR", mixed_8x2(standard_header)), 8, 2,
                        PixelLayout::rgb32f, mixed_8x2_values()));
}

// Headers and resolution lines as writers lay them out, all read as the format's own tools read
// them: the same 8 × 2 picture whatever the spacing.
TEST(RadianceHdrReader, ReadsHeaderAndResolutionLayouts) {
  struct Layout {
    const char* name;
    const char* header;
    const char* resolution;
  };
  // EXPOSURE is 1.0, so the expected values hold whether or not it is applied to the pixels.
  const std::vector<Layout> layouts{
      {"other signature, comments and variables, no FORMAT line",
       "#?RGBE\n# made by hand\nEXPOSURE=1.0\nSOFTWARE= some program 1.2\n\n", "-Y 2 +X 8\n"},
      {"blanks around the FORMAT value", "#?RADIANCE\nFORMAT= \t32-bit_rle_rgbe \t\n\n",
       "-Y 2 +X 8\n"},
      {"words after the FORMAT value", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe (run-length)\n\n",
       "-Y 2 +X 8\n"},
      {"FORMAT without a value", "#?RADIANCE\nFORMAT=\n\n", "-Y 2 +X 8\n"},
      // Numbers right-aligned in 8 columns, as some writers print them.
      {"numbers padded with spaces", standard_header, "-Y        2 +X        8\n"},
      {"tabs between the fields", standard_header, "-Y\t2\t+X\t8\n"},
      {"mixed runs of spaces and tabs", standard_header, "-Y \t  2\t \t+X  \t8\n"},
      {"blanks before and after the fields", standard_header, " \t-Y 2 +X 8 \t\n"},
      {"leading zeros", standard_header, "-Y 0002 +X 00000008\n"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    EXPECT_TRUE(has_image(decode_image("x.hdr", mixed_8x2(layout.header, layout.resolution)), 8, 2,
                          PixelLayout::rgb32f, mixed_8x2_values()));
  }
}

// A damaged resolution line, however it is spaced, is refused with the line quoted. (Other axes
// and orders are among RefusesBadFiles.)
TEST(RadianceHdrReader, RefusesDamagedResolutionLines) {
  // Written without the newline, because the loop adds it for the file and the error message
  // quotes the line without it. 4294967296 is 2^32, one more than a 32-bit size can hold.
  const std::vector<std::string> lines{
      "",
      "-Y 2",
      "-Y 2 +X",
      "-Y      2 +X        8 8",
      "-Y      2 +X        8 x",
      "-Y2 +X 8",
      "-Y 2 +X8",
      "- Y 2 +X 8",
      "-Y 2 + X 8",
      "-Y -2 +X 8",
      "-Y +2 +X 8",
      "-Y 2 +X 8.0",
      "-Y 2 +X 0x8",
      "-Y 2 +X 4294967296",
      "-y 2 +x 8",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // The header and pixel data are good, so only the line can cause the refusal. The temporary
    // string behind c_str lives until the whole statement ends, long enough for the call.
    const image_io::ReadResult result =
        decode_image("x.hdr", mixed_8x2(standard_header, (line + "\n").c_str()));
    // error() is meaningful only for a failed result, so a success must end the test here.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::decoding);
    EXPECT_EQ(result.error().format, "Radiance HDR");
    EXPECT_EQ(result.error().detail, "unsupported resolution line \"" + line + "\"");
  }
}

TEST(RadianceHdrReader, ZeroSizeGivesAnImageWithoutPixels) {
  // No pixel bytes follow these lines. One side being 0 makes the image empty, so even 4000000000
  // columns must not run into the memory limit.
  for (const char* resolution : {"-Y 0 +X 0\n", "-Y 5 +X 0\n", "-Y 0 +X 4000000000\n"}) {
    SCOPED_TRACE(resolution);
    const std::vector<std::uint8_t> file = ByteBuilder().text(standard_header).text(resolution);
    const image_io::ReadResult result = decode_image("x.hdr", file);
    ASSERT_TRUE(result) << result.error().debug_form();
    EXPECT_EQ(result->layout, PixelLayout::rgb32f);
    EXPECT_TRUE(result->samples32f().empty());
  }
}

TEST(RadianceHdrReader, EveryTruncationIsADecodingError) {
  expect_every_prefix_refused("x.hdr", flat_3x2(), "Radiance HDR");
  expect_every_prefix_refused("x.hdr", mixed_8x2(standard_header), "Radiance HDR");
}

TEST(RadianceHdrReader, SurvivesCorruptBytes) {
  expect_survives_corruption("x.hdr", flat_3x2(), "Radiance HDR");
  expect_survives_corruption("x.hdr", mixed_8x2(standard_header), "Radiance HDR");
}

TEST(RadianceHdrReader, RefusesBadFiles) {
  // The explicit return type turns the builder into a vector before the temporary is destroyed.
  const auto with = [](const char* header, const char* resolution,
                       const std::vector<std::uint8_t>& pixels) -> std::vector<std::uint8_t> {
    return ByteBuilder().text(header).text(resolution).bytes(pixels);
  };
  // A valid pixel of 1.0 in each channel, so that the cases using it fail for their header or
  // resolution line and not for their data.
  const std::vector<std::uint8_t> one_pixel{128, 128, 128, 129};
  const std::vector<std::uint8_t> eight_flat(8 * 4, 100);
  // In the old run-length form, mantissas 1, 1, 1 mark a repeat count instead of a colour. The run
  // case asks for 9 copies in 8 columns. The literal case first fills 4 columns with 1, 2, 3, 4
  // and then announces 5 more where 4 are left. A 4000 × 4000 picture would take 192,000,000
  // bytes, which is within the limit, so it must fail for its missing scanlines.
  const std::vector<RefusalCase> cases{
      {"no signature", with("#?PICTURE\n\n", "-Y 1 +X 1\n", one_pixel), ErrorKind::decoding},
      {"XYZ format", with("#?RADIANCE\nFORMAT=32-bit_rle_xyze\n\n", "-Y 1 +X 1\n", one_pixel),
       ErrorKind::decoding},
      {"XYZ format after blanks",
       with("#?RADIANCE\nFORMAT= \t32-bit_rle_xyze\n\n", "-Y 1 +X 1\n", one_pixel),
       ErrorKind::decoding},
      {"format name running on past rgbe",
       with("#?RADIANCE\nFORMAT=32-bit_rle_rgbe2\n\n", "-Y 1 +X 1\n", one_pixel),
       ErrorKind::decoding},
      {"bottom-up orientation", with(standard_header, "+Y 1 +X 1\n", one_pixel),
       ErrorKind::decoding},
      {"right-to-left orientation", with(standard_header, "-Y 1 -X 1\n", one_pixel),
       ErrorKind::decoding},
      {"column-major orientation", with(standard_header, "+X 1 -Y 1\n", one_pixel),
       ErrorKind::decoding},
      {"words for numbers", with(standard_header, "-Y one +X 1\n", one_pixel), ErrorKind::decoding},
      {"text after the width", with(standard_header, "-Y 1 +X 1 x\n", one_pixel),
       ErrorKind::decoding},
      {"old-style run-length pixel",
       with(standard_header, "-Y 1 +X 2\n", {128, 128, 128, 129, 1, 1, 1, 3}), ErrorKind::decoding},
      {"encoded scanline of another width",
       with(standard_header, "-Y 1 +X 8\n", ByteBuilder().bytes({2, 2, 0, 9}).bytes(eight_flat)),
       ErrorKind::decoding},
      {"run past the scanline's end",
       with(standard_header, "-Y 1 +X 8\n",
            ByteBuilder().bytes({2, 2, 0, 8, 128 + 9, 1}).bytes(eight_flat)),
       ErrorKind::decoding},
      {"literal past the scanline's end",
       with(standard_header, "-Y 1 +X 8\n",
            ByteBuilder().bytes({2, 2, 0, 8, 4, 1, 2, 3, 4, 5}).bytes(eight_flat)),
       ErrorKind::decoding},
      {"empty literal",
       with(standard_header, "-Y 1 +X 8\n", ByteBuilder().bytes({2, 2, 0, 8, 0}).bytes(eight_flat)),
       ErrorKind::decoding},
      // 20000 × 20000 × 12 bytes: refused from the header alone.
      {"over the decoding limit", with(standard_header, "-Y 20000 +X 20000\n", {}),
       ErrorKind::memory_limit},
      {"claims more scanlines than the file",
       with(standard_header, "-Y 4000 +X 4000\n", eight_flat), ErrorKind::decoding},
  };
  expect_all_refused("x.hdr", cases, "Radiance HDR");
}

}  // namespace
}  // namespace halvo::testing
