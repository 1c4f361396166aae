/*
 * Builds ICO files in memory, passes them to decode_image under an .ico name, and checks the
 * pixels, the entry chosen and the kind of refusal. ico_file writes the directory and then the
 * payloads, which icon_bitmap or png_entry supply. The directory's size and depth are set apart
 * from the payload, so a test can let the two disagree. The 3 × 2 bitmap, its mask and its
 * expected pixels are shared by several tests and have to change together.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image_io/image_reader.hpp"
#include "support/byte_builder.hpp"
#include "support/decode_check.hpp"
#include "support/image_expectations.hpp"
#include "support/png_fixture.hpp"

namespace halvo::testing {
namespace {

using failure::ErrorKind;
using image_io::decode_image;
using image_io::PixelLayout;

// The size and depth go into the directory as given and are not checked against data; only the
// payload's length and offset are derived.
struct IcoEntry {
  std::uint8_t directory_width = 0;  // 0 stands for 256
  std::uint8_t directory_height = 0;
  std::uint16_t bit_count = 0;
  std::vector<std::uint8_t> data;
};

// Type 1 marks an icon and 2 a cursor. The second loop must keep the order of the first, because
// the offsets assume payloads lying back to back in directory order.
std::vector<std::uint8_t> ico_file(const std::vector<IcoEntry>& entries, std::uint16_t type = 1) {
  ByteBuilder file;
  file.u16_le(0).u16_le(type).u16_le(static_cast<std::uint32_t>(entries.size()));
  // The first payload follows the 6-byte header and 16 bytes per entry: with three entries it
  // starts at 6 + 48 = 54.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
  for (const IcoEntry& entry : entries) {
    file.u8(entry.directory_width).u8(entry.directory_height).u8(0).u8(0).u16_le(1);
    file.u16_le(entry.bit_count).u32_le(static_cast<std::uint32_t>(entry.data.size()));
    file.u32_le(offset);
    offset += static_cast<std::uint32_t>(entry.data.size());
  }
  for (const IcoEntry& entry : entries) {
    file.bytes(entry.data);
  }
  return file;
}

// A bitmap entry: a 40-byte header whose height counts the colour rows and the mask rows, then
// the palette, the colour rows and the AND mask rows (both bottom row first, padded to 4 bytes).
std::vector<std::uint8_t> icon_bitmap(std::int32_t width, std::int32_t height,
                                      std::uint16_t bit_count,
                                      const std::vector<std::uint8_t>& palette,
                                      const std::vector<std::uint8_t>& pixels,
                                      const std::vector<std::uint8_t>& and_mask) {
  ByteBuilder entry;
  // A 3 × 2 bitmap therefore stores 4 as its height. The 0 after the depth means uncompressed
  // rows.
  entry.u32_le(40).i32_le(width).i32_le(height * 2).u16_le(1).u16_le(bit_count).u32_le(0);
  // A palette colour takes 4 bytes (blue, green, red, reserved), so 8 palette bytes declare 2
  // colours; without a palette the count is 0.
  entry.u32_le(0).u32_le(0).u32_le(0).u32_le(static_cast<std::uint32_t>(palette.size() / 4));
  entry.u32_le(0);
  return entry.bytes(palette).bytes(pixels).bytes(and_mask);
}

// 3 × 2, 24-bit: the top row clears its middle pixel, the bottom row its first.
const std::vector<std::uint8_t> mask_3x2{0x80, 0, 0, 0, 0x40, 0, 0, 0};
// Samples are stored blue first, so 120, 110, 100 comes back as 100, 110, 120. The 9 bytes of each
// row are padded to 12.
std::vector<std::uint8_t> bitmap_24bit_3x2() {
  return icon_bitmap(3, 2, 24, {},
                     {120, 110, 100, 150, 140, 130, 180, 170, 160, 0, 0, 0,  // bottom row
                      30,  20,  10,  60,  50,  40,  90,  80,  70,  0, 0, 0},
                     mask_3x2);
}
// Top row first, as RGBA. A pixel the mask clears keeps its colour and gets alpha 0: in the top
// row 0x40 sets the second bit, hence 40, 50, 60, 0.
const std::vector<std::uint8_t> masked_3x2{10,  20,  30,  255, 40,  50,  60,  0,
                                           70,  80,  90,  255, 100, 110, 120, 0,
                                           130, 140, 150, 255, 160, 170, 180, 255};

// 2 × 1, 32-bit BGRA pixels.
std::vector<std::uint8_t> bitmap_32bit_2x1(std::uint8_t alpha0, std::uint8_t alpha1) {
  // Mask 0x40 clears the second pixel whichever alphas are passed, so the result shows whether the
  // alpha or the mask was used.
  return icon_bitmap(2, 1, 32, {}, {3, 2, 1, alpha0, 6, 5, 4, alpha1}, {0x40, 0, 0, 0});
}

TEST(IcoReader, DecodesBitmapEntriesWithTheirMasks) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> entry;
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint8_t> samples;
  };
  // With both alphas 0 the mask decides instead, giving 255 and 0. In the 8-bit case the bottom
  // row's indices 1, 0 mean green, blue and stay opaque, while 0xC0 clears both pixels of the top
  // row. In the 1-bit case 0xA0 starts with the bits 101, so white, black, white, and 0x20 clears
  // the third pixel.
  const std::vector<Case> cases{
      {"24-bit", bitmap_24bit_3x2(), 3, 2, masked_3x2},
      // Its own alpha wins; the mask (clearing the second pixel) is not applied.
      {"32-bit with alpha", bitmap_32bit_2x1(0, 77), 2, 1, {1, 2, 3, 0, 4, 5, 6, 77}},
      {"32-bit with every alpha 0", bitmap_32bit_2x1(0, 0), 2, 1, {1, 2, 3, 255, 4, 5, 6, 0}},
      {"8-bit palette",
       icon_bitmap(2, 2, 8, {255, 0, 0, 0, 0, 255, 0, 0}, {1, 0, 0, 0, 0, 1, 0, 0},
                   {0x00, 0, 0, 0, 0xC0, 0, 0, 0}),
       2,
       2,
       {0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 0, 255, 0, 0, 255, 255}},
      {"1-bit palette",
       icon_bitmap(3, 1, 1, {0, 0, 0, 0, 255, 255, 255, 0}, {0xA0, 0, 0, 0}, {0x20, 0, 0, 0}),
       3,
       1,
       {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The zeros would mean 256 × 256 at depth 0, so the expected size has to come from the
    // payload's own header.
    const std::vector<std::uint8_t> file = ico_file({{0, 0, 0, c.entry}});
    EXPECT_TRUE(
        has_image(decode_image("x.ico", file), c.width, c.height, PixelLayout::rgba8, c.samples));
  }
}

std::vector<std::uint8_t> png_entry(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
  // Colour type 0 at depth 8 takes one byte per pixel.
  const std::string png = encode_png({width, height, 0, 8},
                                     std::vector<std::uint8_t>(std::size_t{width} * height, value));
  return {png.begin(), png.end()};
}

TEST(IcoReader, DecodesPngEntriesInTheLayoutThePngReaderGives) {
  // A gray PNG stays gray8 rather than becoming rgba8 as the bitmap entries do. The upper-case
  // name also covers the matching of the extension.
  const std::vector<std::uint8_t> file = ico_file({{3, 2, 8, png_entry(3, 2, 77)}});
  EXPECT_TRUE(has_image(decode_image("X.ICO", file), 3, 2, PixelLayout::gray8,
                        std::vector<std::uint8_t>(6, 77)));
}

TEST(IcoReader, ChoosesTheLargestEntry) {
  // Starts with neither a PNG signature nor a header size of 40, so picking this entry would fail
  // the decode. In the last case it has depth 32 against 8, which shows that area (65,536 against
  // 65,025) counts before depth.
  const std::vector<std::uint8_t> not_an_image(8, 0xEE);  // never decoded
  // By area, wherever the largest entry sits in the directory; cursors use the same layout.
  EXPECT_TRUE(has_image(decode_image("x.ico", ico_file({{2, 1, 32, bitmap_32bit_2x1(0, 0)},
                                                        {3, 2, 24, bitmap_24bit_3x2()},
                                                        {1, 1, 8, png_entry(1, 1, 5)}},
                                                       2)),
                        3, 2, PixelLayout::rgba8, masked_3x2));
  // Equal areas: the higher depth.
  EXPECT_TRUE(has_image(decode_image("x.ico", ico_file({{2, 1, 8, not_an_image},
                                                        {2, 1, 32, bitmap_32bit_2x1(9, 9)},
                                                        {2, 1, 24, not_an_image}})),
                        2, 1, PixelLayout::rgba8,
                        std::vector<std::uint8_t>{1, 2, 3, 9, 4, 5, 6, 9}));
  // A 0 in the directory means 256, more than 255.
  EXPECT_TRUE(has_image(decode_image("x.ico", ico_file({{255, 255, 32, not_an_image},
                                                        {0, 0, 8, png_entry(256, 256, 3)}})),
                        256, 256, PixelLayout::gray8, std::vector<std::uint8_t>(256 * 256, 3)));
}

TEST(IcoReader, EveryTruncationIsADecodingError) {
  expect_every_prefix_refused("x.ico", ico_file({{3, 2, 24, bitmap_24bit_3x2()}}), "ICO");
  // The alphas are not all 0, so the mask is not applied, yet a file cut inside the mask still has
  // to be refused.
  expect_every_prefix_refused("x.ico", ico_file({{2, 1, 32, bitmap_32bit_2x1(1, 2)}}), "ICO");
  expect_every_prefix_refused("x.ico", ico_file({{3, 2, 8, png_entry(3, 2, 77)}}), "ICO");
}

TEST(IcoReader, SurvivesCorruptBytes) {
  expect_survives_corruption("x.ico", ico_file({{3, 2, 24, bitmap_24bit_3x2()}}), "ICO");
  // Adds a palette of only two colours, which a changed index byte can point past.
  expect_survives_corruption(
      "x.ico",
      ico_file({{2, 2, 8,
                 icon_bitmap(2, 2, 8, {255, 0, 0, 0, 0, 255, 0, 0}, {1, 0, 0, 0, 0, 1, 0, 0},
                             {0x00, 0, 0, 0, 0xC0, 0, 0, 0})}}),
      "ICO");
}

TEST(IcoReader, RefusesBadFiles) {
  std::vector<std::uint8_t> bad_reserved = ico_file({{3, 2, 24, bitmap_24bit_3x2()}});
  // Low byte of the reserved word, which opens the file and must be 0.
  bad_reserved[0] = 1;
  std::vector<std::uint8_t> corrupt_png = png_entry(3, 2, 77);
  // Offset 20 is the top byte of the height, after 8 signature, 4 length, 4 type and 4 width
  // bytes.
  corrupt_png[20] ^= 0xFF;  // inside the header chunk: its checksum no longer matches
  std::vector<std::uint8_t> bitmap_without_mask = bitmap_24bit_3x2();
  // Drops just the 8 mask bytes. ico_file then records the shortened length, so the directory
  // still agrees with the file.
  bitmap_without_mask.resize(bitmap_without_mask.size() - mask_3x2.size());
  // The two oversized bitmaps fail differently: 20000 × 20000 × 4 is 1.6 GB and hits the limit
  // although the pixels are absent, while 4000 × 4000 × 4 is 64 MB, passes it and fails on the
  // missing rows.
  const std::vector<RefusalCase> cases{
      {"no entries", ico_file({}), ErrorKind::decoding},
      {"unknown resource type", ico_file({{3, 2, 24, bitmap_24bit_3x2()}}, 3), ErrorKind::decoding},
      {"reserved word set", bad_reserved, ErrorKind::decoding},
      {"corrupt PNG entry", ico_file({{3, 2, 8, corrupt_png}}), ErrorKind::decoding},
      {"bitmap entry without its AND mask", ico_file({{3, 2, 24, bitmap_without_mask}}),
       ErrorKind::decoding},
      {"bitmap entry of an unknown header size",
       ico_file({{1, 1, 32, ByteBuilder().u32_le(20).repeat(0, 40)}}), ErrorKind::decoding},
      // 20000 × 20000 × 4 bytes: refused from the entry's header alone.
      {"bitmap entry over the decoding limit",
       ico_file({{0, 0, 32, icon_bitmap(20000, 20000, 32, {}, {}, {})}}), ErrorKind::memory_limit},
      {"bitmap entry claiming more rows than the file",
       ico_file({{0, 0, 24, icon_bitmap(4000, 4000, 24, {}, {1, 2, 3}, {})}}), ErrorKind::decoding},
  };
  expect_all_refused("x.ico", cases, "ICO");
}

}  // namespace
}  // namespace halvo::testing
