// JPEG reading through the public entry. JPEG is lossy, so colour and gray fixtures are checked
// against libjpeg's own decode of the same bytes with its default settings; CMYK fixtures are
// uniform blocks at quality 100, which come back exactly, so their RGB is worked out by hand.
#include <cstdio>
#include <jpeglib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/decode_check.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/png_fixture.hpp"

namespace halvo::testing {
namespace {

using image_io::PixelLayout;

// libjpeg's own decode with its default settings, the reference for lossy fixtures.
std::vector<std::uint8_t> library_decode(const std::vector<std::uint8_t>& bytes,
                                         J_COLOR_SPACE out_space) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  // The standard handler ends the process on a fatal error, so this helper is only for files known
  // to be good. It has to be set before jpeg_create_decompress, which already reports through it.
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), bytes.size());
  jpeg_read_header(&info, TRUE);
  // jpeg_read_header fills in a default output space and jpeg_start_decompress acts on it, so the
  // override belongs between the two.
  info.out_color_space = out_space;
  jpeg_start_decompress(&info);
  // The output width and component count are valid only after jpeg_start_decompress.
  const std::size_t row_bytes =
      std::size_t{info.output_width} * static_cast<std::size_t>(info.output_components);
  std::vector<std::uint8_t> samples(row_bytes * info.output_height);
  // jpeg_read_scanlines advances output_scanline, which both ends the loop and places the next
  // row. All rows must be read before jpeg_finish_decompress, which treats missing ones as an
  // error.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &samples[info.output_scanline * row_bytes];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return samples;
}

// A smooth colour pattern with edges, of odd size so partial blocks and MCUs are exercised.
std::vector<std::uint8_t> colour_pattern(std::uint32_t width, std::uint32_t height, int channels) {
  std::vector<std::uint8_t> samples;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Cells of 5 × 7 pixels alternate like a chessboard: the pixel at (0, 0) is 20, 0, 220 and
      // the one at (5, 0) is 30, 0, 30. For 37 × 23 the first two channels peak at 236 and 198, so
      // nothing wraps.
      const bool stripe = (x / 5 + y / 7) % 2 == 0;
      samples.push_back(static_cast<std::uint8_t>(x * 6 + (stripe ? 20 : 0)));
      if (channels == 3) {
        samples.push_back(static_cast<std::uint8_t>(y * 9));
        samples.push_back(static_cast<std::uint8_t>(stripe ? 220 : 30));
      }
    }
  }
  return samples;
}

// input_space is what the encoder is handed, stored_space what the file holds. When both are RGB,
// no colour transform takes place.
struct LossyCase {
  std::string name;
  std::string file_name;
  J_COLOR_SPACE input_space;
  J_COLOR_SPACE stored_space;
  bool progressive;
  PixelLayout layout;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by name instead of
// dumping its bytes.
void PrintTo(const LossyCase& c, std::ostream* out) { *out << c.name; }

class JpegLossyTest : public ::testing::TestWithParam<LossyCase> {};

TEST_P(JpegLossyTest, MatchesTheLibrarysDefaultDecode) {
  const LossyCase& c = GetParam();
  constexpr std::uint32_t width = 37;
  constexpr std::uint32_t height = 23;
  const int channels = components_of(c.input_space);
  const std::vector<std::uint8_t> bytes =
      encode_jpeg({width, height, c.input_space, c.stored_space, 90, c.progressive},
                  colour_pattern(width, height, channels));

  const image_io::DecodedImage image = decoded_or_fail(c.file_name, bytes);

  EXPECT_EQ(image.width, width);
  EXPECT_EQ(image.height, height);
  // The reference holds one or three bytes a pixel, so with another layout the comparison below
  // would mean nothing.
  ASSERT_EQ(image.layout, c.layout);
  const std::vector<std::uint8_t> expected =
      library_decode(bytes, channels == 1 ? JCS_GRAYSCALE : JCS_RGB);
  const std::span<const std::uint8_t> samples = image.samples8();
  // The four-iterator form also fails on unequal lengths.
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), expected.begin(), expected.end()));
}

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores. The file names also vary the spelling and case of the extension.
INSTANTIATE_TEST_SUITE_P(
    Variants, JpegLossyTest,
    ::testing::Values(
        LossyCase{"YCbCr", "a.jpg", JCS_RGB, JCS_YCbCr, false, PixelLayout::rgb8},
        LossyCase{"YCbCrProgressive", "a.jpeg", JCS_RGB, JCS_YCbCr, true, PixelLayout::rgb8},
        LossyCase{"StoredAsRgb", "a.JPG", JCS_RGB, JCS_RGB, false, PixelLayout::rgb8},
        LossyCase{"Gray", "a.Jpeg", JCS_GRAYSCALE, JCS_GRAYSCALE, false, PixelLayout::gray8},
        LossyCase{"GrayProgressive", "a.jpg", JCS_GRAYSCALE, JCS_GRAYSCALE, true,
                  PixelLayout::gray8}),
    [](const auto& info) { return info.param.name; });

// The samples in written follow the file's own ink convention. 200, 100, 255, 128 with the marker
// and 55, 155, 0, 127 without it are the same inks, each being 255 minus the other, so both expect
// 100, 50, 128.
struct CmykCase {
  std::string name;
  J_COLOR_SPACE stored_space;
  bool adobe_marker;
  std::array<std::uint8_t, 4> written;  // the four samples handed to libjpeg
  std::array<std::uint8_t, 3> expected_rgb;
  int tolerance;  // YCCK passes through a lossy colour transform on the way in and out
};

void PrintTo(const CmykCase& c, std::ostream* out) { *out << c.name; }

class JpegCmykTest : public ::testing::TestWithParam<CmykCase> {};

// Each channel is the inverted ink times the inverted black over 255; plain inks have to be
// inverted first. For PlainInks, red is (255 − 55) · (255 − 127) / 255 = 100.4, which rounds to
// 100.
TEST_P(JpegCmykTest, ConvertsInksToRgb) {
  const CmykCase& c = GetParam();
  constexpr std::uint32_t side = 16;  // one whole MCU, so a uniform colour decodes exactly
  std::vector<std::uint8_t> samples;
  for (std::uint32_t i = 0; i < side * side; ++i) {
    samples.insert(samples.end(), c.written.begin(), c.written.end());
  }
  const std::vector<std::uint8_t> bytes =
      encode_jpeg({side, side, JCS_CMYK, c.stored_space, 100, false, c.adobe_marker}, samples);

  const image_io::DecodedImage image = decoded_or_fail("ink.jpg", bytes);

  // Four stored inks come back as three channels, so i % 3 below picks the channel.
  ASSERT_EQ(image.layout, PixelLayout::rgb8);
  ASSERT_EQ(image.width, side);
  const std::span<const std::uint8_t> rgb = image.samples8();
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    // ASSERT rather than EXPECT: a wrong uniform colour would otherwise be reported for up to 768
    // samples.
    ASSERT_NEAR(rgb[i], c.expected_rgb[i % 3], c.tolerance) << "sample " << i;
  }
}

// Adobe files store inverted inks (255 = no ink), which libjpeg hands back as stored; a file
// without the Adobe marker stores plain inks (0 = no ink). 200·128/255 = 100.4, 100·128/255 = 50.2.
INSTANTIATE_TEST_SUITE_P(
    Inks, JpegCmykTest,
    ::testing::Values(
        CmykCase{"AdobeNoInk", JCS_CMYK, true, {255, 255, 255, 255}, {255, 255, 255}, 0},
        CmykCase{"AdobeFullCyan", JCS_CMYK, true, {0, 255, 255, 255}, {0, 255, 255}, 0},
        CmykCase{"AdobeMixed", JCS_CMYK, true, {200, 100, 255, 128}, {100, 50, 128}, 0},
        CmykCase{"PlainInks", JCS_CMYK, false, {55, 155, 0, 127}, {100, 50, 128}, 0},
        CmykCase{"AdobeYcck", JCS_YCCK, true, {200, 100, 255, 128}, {100, 50, 128}, 2}),
    [](const auto& info) { return info.param.name; });

// The byte offset of the first frame header's height field (SOF0 or SOF2).
std::size_t frame_size_offset(const std::vector<std::uint8_t>& bytes) {
  // The bound keeps i + 8, the last of the four size bytes, inside the file. Bytes are searched
  // without walking the segments, so this relies on no earlier table holding the same pair.
  for (std::size_t i = 0; i + 8 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
      return i + 5;  // marker (2), length (2), precision (1)
    }
  }
  // This records a failure but does not stop the test, so callers still need an offset to go on
  // with.
  ADD_FAILURE() << "no frame header";
  return 0;
}

// Takes a copy, so the caller's good file stays intact. JPEG stores the height before the width,
// high byte first: 20000 is 0x4E20, written as 0x4E, 0x20.
std::vector<std::uint8_t> with_size(std::vector<std::uint8_t> bytes, std::uint16_t width,
                                    std::uint16_t height) {
  const std::size_t at = frame_size_offset(bytes);
  bytes[at] = static_cast<std::uint8_t>(height >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(height & 0xFF);
  bytes[at + 2] = static_cast<std::uint8_t>(width >> 8);
  bytes[at + 3] = static_cast<std::uint8_t>(width & 0xFF);
  return bytes;
}

std::vector<std::uint8_t> as_bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(JpegReader, RefusesBadFilesWithoutPrinting) {
  const std::vector<std::uint8_t> good =
      encode_jpeg({37, 23, JCS_RGB, JCS_YCbCr}, colour_pattern(37, 23, 3));
  const std::vector<std::uint8_t> progressive =
      encode_jpeg({37, 23, JCS_RGB, JCS_YCbCr, 90, true}, colour_pattern(37, 23, 3));
  const std::vector<std::uint8_t> png =
      as_bytes(encode_png({4, 3, 2, 8}, std::vector<std::uint8_t>(36, 7)));
  // libjpeg itself tolerates a file that ends early: it warns and supplies an end marker. The
  // reader has to turn that into an error, even when only the marker is missing, or when earlier
  // progressive scans already give a coarse picture. 20000 × 20000 × 3 is 1.2 GB, over the default
  // limit.
  const std::vector<RefusalCase> cases = {
      {"a PNG file", png, failure::ErrorKind::decoding},
      {"empty", {}, failure::ErrorKind::decoding},
      {"only the start of image marker", truncated(good, 2), failure::ErrorKind::decoding},
      {"cut in the middle of the scan", truncated(good, good.size() / 2),
       failure::ErrorKind::decoding},
      {"missing only the end of image marker", truncated(good, good.size() - 2),
       failure::ErrorKind::decoding},
      {"cut before the last scan", truncated(progressive, progressive.size() - 40),
       failure::ErrorKind::decoding},
      {"header claiming 20000 x 20000", with_size(good, 20000, 20000),
       failure::ErrorKind::memory_limit},
  };
  expect_all_refused("bad.jpg", cases, "JPEG");
  // Both modes are covered because a progressive file spreads its pixels over several scans and
  // can be cut between them.
  expect_every_prefix_refused("cut.jpg", good, "JPEG");
  expect_every_prefix_refused("cut.jpg", progressive, "JPEG");
}

TEST(JpegReader, DecodingErrorCarriesTheLibrarysReason) {
  const QuietDecode decoded = decode_quietly("photo.jpg", foreign_png());
  ASSERT_FALSE(decoded.result);
  // The text is libjpeg's own and quotes the first two bytes of the PNG signature. The name
  // photo.jpg picks the format and does not appear in the message.
  EXPECT_EQ(decoded.result.error().debug_form(),
            "decoding error (JPEG): Not a JPEG file: starts with 0x89 0x50");
}

}  // namespace
}  // namespace halvo::testing
