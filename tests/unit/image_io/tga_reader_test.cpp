/*
 * Builds TGA files byte by byte in memory, hands them to decode_image with a file name, and
 * compares the result with samples worked out by hand. A header struct with usable defaults is
 * adjusted per case, and tga_file joins it to an optional id and a body holding the colour map, if
 * there is one, and then the pixels. The success tests pass the decoded result to has_image, which
 * is given the size, layout and samples to expect. The failure tests pass the same kind of file,
 * cut short, corrupted or contradictory, to shared helpers.
 */
#include <gtest/gtest.h>

#include <cstdint>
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

// Flags of the descriptor byte. With neither set the file starts at the bottom-left pixel; the two
// are independent and combine by OR, so 0x30 means top row first and right column first.
constexpr std::uint8_t top_down = 0x20;
constexpr std::uint8_t right_to_left = 0x10;

// The defaults describe an uncompressed 24-bit true-colour image of 3 × 2 stored from the bottom
// left, so a case names just the fields it changes. Designated initialisers must follow the order
// of the members here, so moving a member breaks the cases that name it.
struct TgaHeader {
  std::uint8_t map_type = 0;
  // 1 is colour-mapped, 2 true colour and 3 gray; adding 8 gives the run-length form of each, 9,
  // 10 and 11.
  std::uint8_t image_type = 2;
  // Number given to the first stored map entry. With 2 here, a pixel value of 4 selects the stored
  // entry at position 4 - 2 = 2, the third one.
  std::uint16_t map_first = 0;
  std::uint16_t map_length = 0;
  std::uint8_t map_bits = 0;
  std::uint16_t width = 3;
  std::uint16_t height = 2;
  // For a colour-mapped image this is the width of an index; the width of a colour is then
  // map_bits.
  std::uint8_t pixel_bits = 24;
  std::uint8_t descriptor = 0;
};

// Writes the 18-byte header, then the id, then the body. Nothing checks that the fields agree with
// each other or with the body, which lets the refusal tests write headers that contradict their
// data.
std::vector<std::uint8_t> tga_file(const TgaHeader& h, const std::vector<std::uint8_t>& body,
                                   const std::vector<std::uint8_t>& id = {}) {
  ByteBuilder file;
  // The id length takes one byte, so an id can have at most 255 bytes.
  file.u8(static_cast<std::uint32_t>(id.size())).u8(h.map_type).u8(h.image_type);
  file.u16_le(h.map_first).u16_le(h.map_length).u8(h.map_bits);
  // The two zeros are the x and y origin fields; row and column order is set by the descriptor
  // alone in these tests.
  file.u16_le(0).u16_le(0).u16_le(h.width).u16_le(h.height).u8(h.pixel_bits).u8(h.descriptor);
  return ByteBuilder().bytes(file.data()).bytes(id).bytes(body);
}

// The 3 × 2 picture every true-colour case stores, top row first.
const std::vector<std::uint8_t> picture{10,  20,  30,  40,  50,  60,  70,  80,  90,
                                        100, 110, 120, 130, 140, 150, 160, 170, 180};

// The picture as 24-bit BGR in the file's row and column order.
std::vector<std::uint8_t> stored_bgr(bool top_first, bool right_first) {
  ByteBuilder bytes;
  // i and j count positions in the file, while row and column say which pixel of the picture
  // belongs there. Stored bottom row first, i = 0 gives row 1, so the first bytes are 120, 110,
  // 100.
  for (int i = 0; i < 2; ++i) {
    const int row = top_first ? i : 1 - i;
    for (int j = 0; j < 3; ++j) {
      const int column = right_first ? 2 - j : j;
      // Offset of the pixel's red sample. Row 1, column 2 gives (3 + 2) * 3 = 15, and the samples
      // 160, 170, 180 found there are stored as 180, 170, 160.
      const std::size_t at = static_cast<std::size_t>(row * 3 + column) * 3;
      bytes.u8(picture[at + 2]).u8(picture[at + 1]).u8(picture[at]);
    }
  }
  return bytes;
}

// The four files hold their pixels in different orders but must decode to the same picture, since
// decoded samples run from the top left whatever the origin.
TEST(TgaReader, HonoursEveryOrigin) {
  struct Case {
    const char* name;
    std::uint8_t descriptor;
  };
  for (const Case& c :
       {Case{"bottom-left", 0}, Case{"top-left", top_down}, Case{"bottom-right", right_to_left},
        Case{"top-right", top_down | right_to_left}}) {
    SCOPED_TRACE(c.name);
    TgaHeader header;
    header.descriptor = c.descriptor;
    const bool top_first = (c.descriptor & top_down) != 0;
    const bool right_first = (c.descriptor & right_to_left) != 0;
    // The three id bytes move the pixels from offset 18 to 21. A reader that ignored the id length
    // would take them for the first pixel.
    const std::vector<std::uint8_t> file =
        tga_file(header, stored_bgr(top_first, right_first), {'i', 'd', '!'});
    EXPECT_TRUE(has_image(decode_image("x.tga", file), 3, 2, PixelLayout::rgb8, picture));
  }
}

TEST(TgaReader, DecodesDepthsAndColourMaps) {
  struct Case {
    const char* name;
    TgaHeader header;
    std::vector<std::uint8_t> body;  // colour map, then pixels
    std::uint16_t width;
    PixelLayout layout;
    // Listed top row first even where the file is bottom-up. The bottom-up run-length case stores
    // indices 1, 1, 1 and then 0, 1, 0, so the colours of 0, 1, 0 come first here.
    std::vector<std::uint8_t> samples;
  };
  // Five-bit levels are stretched to 0..255: the word 0x02A1 holds red 0, green 21 and blue 1,
  // which become 0, 173 and 8. In a packet byte the high bit marks a run and the low seven bits
  // hold the count less one, so 0x83 repeats one pixel 4 times and 0x01 is followed by 2 separate
  // pixels.
  const std::vector<Case> cases{
      {"32-bit BGRA",
       {.width = 2, .height = 1, .pixel_bits = 32},
       {3, 2, 1, 4, 7, 6, 5, 8},
       2,
       PixelLayout::rgba8,
       {1, 2, 3, 4, 5, 6, 7, 8}},
      // 5-5-5 words, little-endian; the top bit is not alpha and is ignored.
      {"16-bit 5-5-5",
       {.width = 2, .height = 1, .pixel_bits = 16},
       {0x10, 0xFC, 0xA1, 0x02},
       2,
       PixelLayout::rgb8,
       {255, 0, 132, 0, 173, 8}},
      {"15-bit 5-5-5",
       {.width = 1, .height = 1, .pixel_bits = 15},
       {0x10, 0x7C},
       1,
       PixelLayout::rgb8,
       {255, 0, 132}},
      {"8-bit gray",
       {.image_type = 3, .width = 3, .height = 1, .pixel_bits = 8},
       {0, 128, 255},
       3,
       PixelLayout::gray8,
       {0, 128, 255}},
      {"16-bit gray + alpha",
       {.image_type = 3, .width = 2, .height = 1, .pixel_bits = 16},
       {10, 200, 20, 100},
       2,
       PixelLayout::gray_alpha8,
       {10, 200, 20, 100}},
      // Indices count from the map's first entry number, here 2.
      {"24-bit colour map",
       {.map_type = 1,
        .image_type = 1,
        .map_first = 2,
        .map_length = 3,
        .map_bits = 24,
        .width = 3,
        .height = 1,
        .pixel_bits = 8},
       {3, 2, 1, 6, 5, 4, 9, 8, 7, /* pixels */ 4, 2, 3},
       3,
       PixelLayout::rgb8,
       {7, 8, 9, 1, 2, 3, 4, 5, 6}},
      {"32-bit colour map",
       {.map_type = 1,
        .image_type = 1,
        .map_length = 2,
        .map_bits = 32,
        .width = 2,
        .height = 1,
        .pixel_bits = 8},
       {3, 2, 1, 4, 7, 6, 5, 8, /* pixels */ 1, 0},
       2,
       PixelLayout::rgba8,
       {5, 6, 7, 8, 1, 2, 3, 4}},
      {"16-bit colour map",
       {.map_type = 1,
        .image_type = 1,
        .map_length = 1,
        .map_bits = 16,
        .width = 1,
        .height = 1,
        .pixel_bits = 8},
       {0x10, 0x7C, /* pixels */ 0},
       1,
       PixelLayout::rgb8,
       {255, 0, 132}},
      {"true colour beside an unused colour map",
       {.map_type = 1, .map_length = 2, .map_bits = 24, .width = 1, .height = 1},
       {9, 9, 9, 9, 9, 9, /* pixels */ 3, 2, 1},
       1,
       PixelLayout::rgb8,
       {1, 2, 3}},
      // Colour map type 0: no map in the file, though the map fields are not zero.
      {"true colour, map fields set without a map",
       {.map_first = 1, .map_length = 2, .map_bits = 24, .width = 1, .height = 1},
       {3, 2, 1},
       1,
       PixelLayout::rgb8,
       {1, 2, 3}},
      // Run-length packets: a run of 4 that crosses the row end, then a literal string of 2.
      {"run-length true colour",
       {.image_type = 10, .descriptor = top_down},
       {0x83, 3, 2, 1, 0x01, 6, 5, 4, 9, 8, 7},
       3,
       PixelLayout::rgb8,
       {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"run-length colour-mapped, bottom-up",
       {.map_type = 1, .image_type = 9, .map_length = 2, .map_bits = 24, .pixel_bits = 8},
       {3, 2, 1, 6, 5, 4, /* packets */ 0x82, 1, 0x02, 0, 1, 0},
       3,
       PixelLayout::rgb8,
       {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 4, 5, 6, 4, 5, 6}},
      // The last run claims 100 pixels where 2 remain: it is cut at the image's end.
      {"run-length gray, last run overlong",
       {.image_type = 11, .width = 2, .height = 2, .pixel_bits = 8, .descriptor = top_down},
       {0x01, 7, 8, 0xE3, 9},
       2,
       PixelLayout::gray8,
       {7, 8, 9, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t height = c.header.height;
    // The upper-case name, against x.tga in the other tests, also shows that the letter case of
    // the extension does not matter.
    EXPECT_TRUE(has_image(decode_image("X.TGA", tga_file(c.header, c.body)), c.width, height,
                          c.layout, c.samples));
  }
}

// An empty image is a valid result and not an error: the height of 5 and the layout implied by the
// header are kept, with no samples.
TEST(TgaReader, ZeroWidthGivesAnImageWithoutPixels) {
  EXPECT_TRUE(has_image(decode_image("x.tga", tga_file({.width = 0, .height = 5}, {})), 0, 5,
                        PixelLayout::rgb8, std::vector<std::uint8_t>{}));
}

// The files must end exactly with their last needed byte, here 38 and 30 bytes long. A spare byte
// at the end would leave a prefix that still decodes, and the test would fail.
TEST(TgaReader, EveryTruncationIsADecodingError) {
  expect_every_prefix_refused("x.tga", tga_file({}, stored_bgr(false, false), {1, 2}), "TGA");
  // Cuts of this file also fall inside the colour map, between a packet byte and its data, and
  // inside a string of separate indices.
  expect_every_prefix_refused(
      "x.tga",
      tga_file({.map_type = 1, .image_type = 9, .map_length = 2, .map_bits = 24, .pixel_bits = 8},
               {3, 2, 1, 6, 5, 4, 0x82, 1, 0x02, 0, 1, 0}),
      "TGA");
}

// A changed pixel value still leaves a well-formed file, so damage, unlike truncation, cannot be
// expected to give an error each time.
TEST(TgaReader, SurvivesCorruptBytes) {
  expect_survives_corruption("x.tga", tga_file({}, stored_bgr(false, false), {1}), "TGA");
  expect_survives_corruption(
      "x.tga",
      tga_file({.map_type = 1, .image_type = 9, .map_length = 2, .map_bits = 24, .pixel_bits = 8},
               {3, 2, 1, 6, 5, 4, 0x82, 1, 0x02, 0, 1, 0}),
      "TGA");
}

TEST(TgaReader, RefusesBadFiles) {
  // Where a size is claimed, the error kind depends on it: 4000 × 4000 × 3 is 48,000,000 bytes,
  // which passes the limit and fails for want of data, while 20000 × 20000 fails at the limit. In
  // the case with an index outside the map, the single entry has number 1, so the second pixel, 0,
  // lies below the map.
  const std::vector<RefusalCase> cases{
      {"no image data (type 0)", tga_file({.image_type = 0}, {}), ErrorKind::decoding},
      {"compressed colour-mapped with Huffman coding (type 32)", tga_file({.image_type = 32}, {}),
       ErrorKind::decoding},
      {"true colour of 8 bits", tga_file({.width = 1, .height = 1, .pixel_bits = 8}, {0}),
       ErrorKind::decoding},
      {"colour-mapped without a map",
       tga_file({.image_type = 1, .width = 1, .height = 1, .pixel_bits = 8}, {0}),
       ErrorKind::decoding},
      {"colour map of 8-bit entries",
       tga_file({.map_type = 1,
                 .image_type = 1,
                 .map_length = 1,
                 .map_bits = 8,
                 .width = 1,
                 .height = 1,
                 .pixel_bits = 8},
                {0, 0}),
       ErrorKind::decoding},
      {"index outside the colour map",
       tga_file({.map_type = 1,
                 .image_type = 1,
                 .map_first = 1,
                 .map_length = 1,
                 .map_bits = 24,
                 .width = 2,
                 .height = 1,
                 .pixel_bits = 8},
                {1, 2, 3, 1, 0}),
       ErrorKind::decoding},
      // 20000 × 20000 × 3 bytes: refused from the header alone.
      {"over the decoding limit", tga_file({.width = 20000, .height = 20000}, {}),
       ErrorKind::memory_limit},
      {"claims more pixels than the file", tga_file({.width = 4000, .height = 4000}, {1, 2, 3}),
       ErrorKind::decoding},
      {"claims more run-length packets than the file",
       tga_file({.image_type = 10, .width = 4000, .height = 4000}, {0xFF, 1, 2, 3}),
       ErrorKind::decoding},
  };
  expect_all_refused("x.tga", cases, "TGA");
}

}  // namespace
}  // namespace halvo::testing
