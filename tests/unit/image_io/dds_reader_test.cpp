/*
 * Builds DDS files in memory and checks how the public decoding entry reads block-compressed and
 * uncompressed pixels. `dds_file` writes a header from a `DdsFields` value and appends the body
 * unchanged, so a test can pair a header with too much, too little or unsuitable data. Block
 * formats are compared with libsquish's own output, plus one block worked out by hand that does
 * not depend on its compressor. The remaining tests cut, corrupt or misdescribe such files and
 * expect errors.
 */
#include <gtest/gtest.h>
#include <squish.h>

#include <array>
#include <cstdint>
#include <string_view>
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

constexpr std::uint32_t has_alpha_pixels = 0x1;
constexpr std::uint32_t has_fourcc = 0x4;
constexpr std::uint32_t has_rgb = 0x40;
constexpr std::uint32_t has_luminance = 0x20000;

// Packs the characters with the first in the lowest byte, so writing the value little-endian puts
// the text back in order: "DXT1" becomes 0x31545844. The casts to `uint8_t` stop a negative `char`
// from spreading its sign bits. The text must have at least four characters.
constexpr std::uint32_t fourcc(std::string_view code) {
  return std::uint32_t(std::uint8_t(code[0])) | std::uint32_t(std::uint8_t(code[1])) << 8U |
         std::uint32_t(std::uint8_t(code[2])) << 16U | std::uint32_t(std::uint8_t(code[3])) << 24U;
}

// The defaults give a 1 × 1 file that takes its format from the FourCC. Uncompressed cases replace
// the flags and leave `fourcc` at zero.
struct DdsFields {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t format_flags = has_fourcc;
  std::uint32_t fourcc = 0;
  std::uint32_t bit_count = 0;
  std::array<std::uint32_t, 4> masks{};  // red, green, blue, alpha
  // Changes just the stated size; `dds_file` writes the same 124 bytes after the magic whatever
  // this says.
  std::uint32_t header_size = 124;
};

std::vector<std::uint8_t> dds_file(const DdsFields& fields, const std::vector<std::uint8_t>& body) {
  constexpr std::uint32_t caps_height_width_pixel_format = 0x1007;
  constexpr std::uint32_t caps_texture = 0x1000;
  ByteBuilder file;
  file.text("DDS ").u32_le(fields.header_size).u32_le(caps_height_width_pixel_format);
  // Height comes before width in the file, the reverse of the struct.
  file.u32_le(fields.height).u32_le(fields.width).u32_le(0).u32_le(0).u32_le(1);
  file.repeat(0, 11 * 4);
  // The pixel format block is 32 bytes long, its own size included: four fields here and the four
  // masks below.
  file.u32_le(32).u32_le(fields.format_flags).u32_le(fields.fourcc).u32_le(fields.bit_count);
  for (const std::uint32_t mask : fields.masks) {
    file.u32_le(mask);
  }
  file.u32_le(caps_texture).u32_le(0).u32_le(0).u32_le(0).u32_le(0);
  return file.bytes(body);
}

// A 5 × 6 RGBA picture, so the edge blocks are partly outside the image.
std::vector<std::uint8_t> gradient_picture() {
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 5; ++x) {
      // The factors keep each value within a byte: x · 60 reaches 240, y · 50 reaches 250, and the
      // third channel falls no lower than 255 - 80 - 50 = 125. Alpha varies in the odd columns, so
      // the formats' different alpha coding is put to use.
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x * 60), static_cast<std::uint8_t>(y * 50),
                               static_cast<std::uint8_t>(255 - x * 20 - y * 10),
                               static_cast<std::uint8_t>(x % 2 == 0 ? 255 : 40 * y)});
    }
  }
  return rgba;
}

TEST(DdsReader, BlockFormatsMatchLibsquishsOwnDecode) {
  struct Case {
    const char* name;
    int flags;
  };
  const std::vector<std::uint8_t> picture = gradient_picture();
  for (const Case& c :
       {Case{"DXT1", squish::kDxt1}, Case{"DXT3", squish::kDxt3}, Case{"DXT5", squish::kDxt5}}) {
    SCOPED_TRACE(c.name);
    // 5 × 6 pixels need 2 × 2 blocks: 32 bytes for DXT1 at 8 bytes a block, 64 for the other two
    // at 16.
    std::vector<std::uint8_t> blocks(
        static_cast<std::size_t>(squish::GetStorageRequirements(5, 6, c.flags)));
    squish::CompressImage(picture.data(), 5, 6, blocks.data(), c.flags);
    // Compression loses detail, so the reference is the decompressed blocks and not the source
    // picture.
    std::vector<std::uint8_t> expected(picture.size());
    squish::DecompressImage(expected.data(), 5, 6, blocks.data(), c.flags);

    std::vector<std::uint8_t> body = blocks;
    body.insert(body.end(), blocks.size() / 2, 0xAB);  // smaller mip levels, ignored
    // The case name doubles as the FourCC, so it has to stay exactly the four-character code.
    const DdsFields fields{.width = 5, .height = 6, .fourcc = fourcc(c.name)};
    EXPECT_TRUE(has_image(decode_image("x.dds", dds_file(fields, body)), 5, 6, PixelLayout::rgba8,
                          expected));
  }
}

TEST(DdsReader, DecodesAHandMadeDxt1Block) {
  // Colour 0 pure red, colour 1 pure blue (5-6-5), every row indexing 0, 1, 0, 1.
  const std::vector<std::uint8_t> block{0x00, 0xF8, 0x1F, 0x00, 0x44, 0x44, 0x44, 0x44};
  std::vector<std::uint8_t> expected;
  // A row byte of 0x44 holds the two-bit indices 0, 1, 0, 1 from its low end, so eight red and
  // blue pairs fill the 16 pixels. Colour 0 (0xF800) is greater than colour 1 (0x001F), which
  // selects the mode without transparency; alpha is therefore 255.
  for (int i = 0; i < 8; ++i) {
    expected.insert(expected.end(), {255, 0, 0, 255, 0, 0, 255, 255});
  }
  const DdsFields fields{.width = 4, .height = 4, .fourcc = fourcc("DXT1")};
  EXPECT_TRUE(has_image(decode_image("X.DDS", dds_file(fields, block)), 4, 4, PixelLayout::rgba8,
                        expected));
}

TEST(DdsReader, DecodesUncompressedPixelsThroughTheirMasks) {
  struct Case {
    const char* name;
    DdsFields fields;
    // Pixels are little-endian: 3, 2, 1, 4 reads as 0x04010203, so the mask 0xFF0000 picks 1 for
    // red. In the 10-bit case the bytes form 0xFFF80000, where green is 512 and 512 · 255 / 1023 =
    // 127.6 → 128.
    std::vector<std::uint8_t> body;
    // Four channels are expected where both the alpha flag and an alpha mask are set; with
    // neither, the fourth byte is dropped.
    PixelLayout layout;
    std::vector<std::uint8_t> samples;
  };
  const std::vector<Case> cases{
      {"24-bit R8G8B8",
       {.width = 2, .format_flags = has_rgb, .bit_count = 24, .masks = {0xFF0000, 0xFF00, 0xFF, 0}},
       {3, 2, 1, 6, 5, 4},
       PixelLayout::rgb8,
       {1, 2, 3, 4, 5, 6}},
      {"32-bit A8R8G8B8",
       {.format_flags = has_rgb | has_alpha_pixels,
        .bit_count = 32,
        .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000}},
       {3, 2, 1, 4},
       PixelLayout::rgba8,
       {1, 2, 3, 4}},
      {"32-bit X8R8G8B8 without alpha mask",
       {.format_flags = has_rgb, .bit_count = 32, .masks = {0xFF0000, 0xFF00, 0xFF, 0}},
       {3, 2, 1, 4},
       PixelLayout::rgb8,
       {1, 2, 3}},
      {"32-bit A8B8G8R8",
       {.format_flags = has_rgb | has_alpha_pixels,
        .bit_count = 32,
        .masks = {0xFF, 0xFF00, 0xFF0000, 0xFF000000}},
       {1, 2, 3, 4},
       PixelLayout::rgba8,
       {1, 2, 3, 4}},
      // 10-bit channels and 2-bit alpha, each scaled to 8 bits: 1023, 512, 0, 3.
      {"32-bit A2R10G10B10",
       {.format_flags = has_rgb | has_alpha_pixels,
        .bit_count = 32,
        .masks = {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}},
       {0x00, 0x00, 0xF8, 0xFF},
       PixelLayout::rgba8,
       {255, 128, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(has_image(decode_image("x.dds", dds_file(c.fields, c.body)), c.fields.width,
                          c.fields.height, c.layout, c.samples));
  }
}

TEST(DdsReader, ZeroSizeGivesAnImageWithoutPixels) {
  // No blocks are needed for a size of zero, so an empty body is valid, and the layout is still
  // that of the format.
  const DdsFields fields{.width = 0, .height = 0, .fourcc = fourcc("DXT5")};
  EXPECT_TRUE(has_image(decode_image("x.dds", dds_file(fields, {})), 0, 0, PixelLayout::rgba8,
                        std::vector<std::uint8_t>{}));
}

TEST(DdsReader, EveryTruncationIsADecodingError) {
  const DdsFields dxt1{.width = 5, .height = 5, .fourcc = fourcc("DXT1")};
  // 5 × 5 pixels take 2 × 2 blocks of 8 bytes, exactly the 32 given. With no smaller levels behind
  // them, losing a single byte leaves the image incomplete.
  expect_every_prefix_refused("x.dds", dds_file(dxt1, std::vector<std::uint8_t>(32, 0x55)), "DDS");
  const DdsFields rgb{.width = 2,
                      .height = 2,
                      .format_flags = has_rgb,
                      .bit_count = 24,
                      .masks = {0xFF0000, 0xFF00, 0xFF, 0}};
  // Two rows of 2 · 3 bytes without padding make up the 12 bytes.
  expect_every_prefix_refused("x.dds", dds_file(rgb, std::vector<std::uint8_t>(12, 7)), "DDS");
}

TEST(DdsReader, SurvivesCorruptBytes) {
  const DdsFields dxt5{.width = 5, .height = 3, .fourcc = fourcc("DXT5")};
  expect_survives_corruption("x.dds", dds_file(dxt5, std::vector<std::uint8_t>(32, 0x5A)), "DDS");
  const DdsFields rgba{.width = 2,
                       .height = 1,
                       .format_flags = has_rgb | has_alpha_pixels,
                       .bit_count = 32,
                       .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000}};
  expect_survives_corruption("x.dds", dds_file(rgba, std::vector<std::uint8_t>(8, 7)), "DDS");
}

TEST(DdsReader, RefusesBadFiles) {
  std::vector<std::uint8_t> bad_magic =
      dds_file({.fourcc = fourcc("DXT1")}, {0, 0, 0, 0, 0, 0, 0, 0});
  // Replaces the space that ends the magic "DDS ", so a reader comparing just the three letters
  // would be caught.
  bad_magic[3] = 'X';
  const std::vector<std::uint8_t> block(16, 0);
  // The 16-bit and luminance bodies are long enough for their one pixel, so the format itself must
  // be the reason for refusal. 20000 × 20000 has an empty body but must report the memory limit,
  // so that check precedes the one for missing data. 4000 × 4000 in DXT1 would need 1000 · 1000 ·
  // 8 = 8,000,000 bytes and has 16.
  const std::vector<RefusalCase> cases{
      {"bad magic", bad_magic, ErrorKind::decoding},
      {"bad header size", dds_file({.fourcc = fourcc("DXT1"), .header_size = 100}, block),
       ErrorKind::decoding},
      {"DX10 extended header", dds_file({.fourcc = fourcc("DX10")}, std::vector<std::uint8_t>(40)),
       ErrorKind::decoding},
      {"other FourCC", dds_file({.fourcc = fourcc("ATI2")}, block), ErrorKind::decoding},
      {"16-bit uncompressed",
       dds_file({.format_flags = has_rgb, .bit_count = 16, .masks = {0xF800, 0x7E0, 0x1F, 0}},
                {0, 0}),
       ErrorKind::decoding},
      {"luminance", dds_file({.format_flags = has_luminance, .bit_count = 8}, {0}),
       ErrorKind::decoding},
      // 20000 × 20000 × 4 bytes: refused from the header alone.
      {"over the decoding limit",
       dds_file({.width = 20000, .height = 20000, .fourcc = fourcc("DXT5")}, {}),
       ErrorKind::memory_limit},
      {"claims more blocks than the file",
       dds_file({.width = 4000, .height = 4000, .fourcc = fourcc("DXT1")}, block),
       ErrorKind::decoding},
  };
  expect_all_refused("x.dds", cases, "DDS");
}

}  // namespace
}  // namespace halvo::testing
