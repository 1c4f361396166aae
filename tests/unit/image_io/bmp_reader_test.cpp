/*
 * Builds small BMP files byte by byte and checks what the public decoding entry makes of them:
 * exact samples for valid files, an error kind for bad ones. A `BmpFields` value goes through
 * `dib_header` and then `bmp_file`, which puts the file header in front and the palette and pixels
 * behind. Neither builder checks that the parts agree, which is what lets the refusal tests
 * describe impossible files with the same code. Expected samples are listed top row first,
 * whatever order the file stores.
 */
#include <gtest/gtest.h>

#include <array>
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

// Values of the header's compression field. The enum is unscoped with a fixed 32-bit type, so a
// name can initialise `compression` without a cast.
enum : std::uint32_t { rgb = 0, rle8 = 1, rle4 = 2, bitfields = 3, jpeg = 4, alpha_bitfields = 6 };

// The defaults describe the 3 × 2, 24-bit picture below, so a test names just the fields it
// changes. Designated initialisers must follow the declaration order, which matters when a field
// is added or moved.
struct BmpFields {
  std::uint32_t header_size = 40;
  std::int32_t width = 3;
  // Signed, because a negative height marks rows stored top first; -2 still means two rows.
  std::int32_t height = 2;
  std::uint16_t bit_count = 24;
  std::uint32_t compression = rgb;
  // Zero stands for the full palette of the bit depth, as in the 1-bit case, which supplies two
  // entries.
  std::uint32_t colours_used = 0;
  // Written for headers of 52 bytes or more, or after a 40-byte header with one of the two
  // bit-field compressions; otherwise they are left out of the file.
  std::array<std::uint32_t, 4> masks{};  // red, green, blue, alpha
};

// The bitmap header, with the masks a 40-byte header carries after itself for bit fields.
std::vector<std::uint8_t> dib_header(const BmpFields& s) {
  ByteBuilder header;
  header.u32_le(s.header_size);
  // The 12-byte header has four 16-bit fields after its size: 4 + 4 · 2 = 12. Compression, palette
  // count and masks have no place in it, so those fields are ignored here.
  if (s.header_size == 12) {
    return header.u16_le(static_cast<std::uint32_t>(s.width))
        .u16_le(static_cast<std::uint32_t>(s.height))
        .u16_le(1)
        .u16_le(s.bit_count);
  }
  header.i32_le(s.width).i32_le(s.height).u16_le(1).u16_le(s.bit_count).u32_le(s.compression);
  header.u32_le(0).u32_le(2835).u32_le(2835).u32_le(s.colours_used).u32_le(0);
  // A 40-byte header has no room for masks, so they follow it and do not count towards its stated
  // size. In the longer headers they lie inside.
  const bool masks_after =
      s.header_size == 40 && (s.compression == bitfields || s.compression == alpha_bitfields);
  // A 52-byte header has room for three masks (40 + 12) and one of 56 bytes or more for four (40 +
  // 16). After a 40-byte header the compression decides: three for `bitfields`, four for
  // `alpha_bitfields`.
  const std::size_t mask_count = s.header_size >= 56   ? 4
                                 : s.header_size >= 52 ? 3
                                 : masks_after         ? (s.compression == alpha_bitfields ? 4 : 3)
                                                       : 0;
  for (std::size_t i = 0; i < mask_count; ++i) {
    header.u32_le(s.masks[i]);
  }
  // Zeros fill the rest of a longer header: with 108 bytes, 56 are written by now and 52 are
  // added. The subtraction is unsigned, so a `header_size` other than 12 must be at least 40, or
  // it would wrap.
  const std::size_t end = masks_after ? s.header_size + mask_count * 4 : s.header_size;
  return header.repeat(0, end - header.size());
}

std::vector<std::uint8_t> bmp_file(const BmpFields& fields,
                                   const std::vector<std::uint8_t>& palette,
                                   const std::vector<std::uint8_t>& pixels) {
  const std::vector<std::uint8_t> header = dib_header(fields);
  // The pixels start after the 14-byte file header, the bitmap header with any masks behind it,
  // and the palette. The default picture gives 14 + 40 + 0 = 54.
  const std::size_t offset = 14 + header.size() + palette.size();
  ByteBuilder file;
  file.text("BM").u32_le(static_cast<std::uint32_t>(offset + pixels.size())).u32_le(0);
  file.u32_le(static_cast<std::uint32_t>(offset));
  return file.bytes(header).bytes(palette).bytes(pixels);
}

// The 3 × 2 picture of the 24-bit cases, top row first, and its rows as stored (BGR, padded to
// 12 bytes), bottom row first unless `top_first`.
const std::vector<std::uint8_t> picture{10,  20,  30,  40,  50,  60,  70,  80,  90,
                                        100, 110, 120, 130, 140, 150, 160, 170, 180};
// Three pixels take 9 bytes, and rows are padded to a multiple of 4, hence the three zeros that
// end each row.
std::vector<std::uint8_t> stored_rows(bool top_first) {
  const std::vector<std::uint8_t> top{30, 20, 10, 60, 50, 40, 90, 80, 70, 0, 0, 0};
  const std::vector<std::uint8_t> bottom{120, 110, 100, 150, 140, 130, 180, 170, 160, 0, 0, 0};
  return ByteBuilder().bytes(top_first ? top : bottom).bytes(top_first ? bottom : top);
}

TEST(BmpReader, ReadsEveryHeaderSizeAndBothRowOrders) {
  for (const std::uint32_t header_size : {12U, 40U, 52U, 56U, 108U, 124U}) {
    SCOPED_TRACE(header_size);
    // From 52 bytes up the header also carries masks, all zero here. With compression `rgb` they
    // must not affect the result, so each size has to give the same picture.
    const BmpFields bottom_up{.header_size = header_size};
    EXPECT_TRUE(has_image(decode_image("x.bmp", bmp_file(bottom_up, {}, stored_rows(false))), 3, 2,
                          PixelLayout::rgb8, picture));
    if (header_size != 12) {  // the core header's height is unsigned
      const BmpFields top_down{.header_size = header_size, .height = -2};
      EXPECT_TRUE(has_image(decode_image("X.BMP", bmp_file(top_down, {}, stored_rows(true))), 3, 2,
                            PixelLayout::rgb8, picture));
    }
  }
}

// Palette entries as stored: B, G, R and a fourth byte (absent in the core header's palette).
const std::vector<std::uint8_t> palette3{0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0};
// The colours at indices 0, 1 and 2 of `palette3`, in R, G, B order. Black is what an index past
// the palette gives, and a pixel that run-length data skips.
constexpr std::array<std::uint8_t, 3> red{255, 0, 0};
constexpr std::array<std::uint8_t, 3> green{0, 255, 0};
constexpr std::array<std::uint8_t, 3> blue{0, 0, 255};
constexpr std::array<std::uint8_t, 3> black{0, 0, 0};

std::vector<std::uint8_t> rgb_row(std::initializer_list<std::array<std::uint8_t, 3>> pixels) {
  std::vector<std::uint8_t> row;
  for (const auto& pixel : pixels) {
    row.insert(row.end(), pixel.begin(), pixel.end());
  }
  return row;
}

// Each case is a whole file in small: the fields become the header, and palette and pixels follow
// as given. Several cases pick values whose scaling or index order would show a mistake at once.
TEST(BmpReader, DecodesPalettesBitFieldsAndRunLengths) {
  struct Case {
    const char* name;
    // Worked for the default 5-5-5 case: bytes 0x10, 0x7C form 0x7C10, so red is 31, green 0 and
    // blue 16. Scaling gives 31 → 255 and 16 · 255 / 31 = 131.6 → 132. With 5-6-5 masks, 0xFC00
    // has green 32 of 63, which becomes 129.5 → 130.
    BmpFields fields;
    // The core header case pads its three colours with 253 black ones to the full 256, because
    // that header cannot state a smaller count.
    std::vector<std::uint8_t> palette;
    // Rows are stored bottom first and padded to 4 bytes. In the core header case {0, 1, 0, 0} is
    // the bottom row, red and green, and {2, 2, 0, 0} the top one. Packed indices start at the
    // high end: 0x21, 0x00 at 4 bits reads 2, 1, 0. At 1 bit 0xA0 gives 1, 0, 1 and five zeros,
    // and just the top two bits of 0xFF belong to the 10-pixel row.
    std::vector<std::uint8_t> pixels;
    // `rgba8` is expected where an alpha mask is in use. The plain 32-bit case has a fourth byte
    // of 99 but no mask, so it stays `rgb8`.
    PixelLayout layout;
    // In the RLE8 case palette entry 0 is (10, 10, 10), not black. This tells a pixel drawn with
    // index 0, the last of the middle row, from pixels skipped by an end of line or a delta, which
    // must be black.
    std::vector<std::uint8_t> samples;
  };
  const std::vector<Case> cases{
      {"8-bit, core header with 3-byte palette entries",
       {.header_size = 12, .width = 2, .height = 2, .bit_count = 8},
       ByteBuilder().bytes({0, 0, 255, 0, 255, 0, 255, 0, 0}).repeat(0, 253 * 3),
       {0, 1, 0, 0, 2, 2, 0, 0},
       PixelLayout::rgb8,
       ByteBuilder().bytes(rgb_row({blue, blue})).bytes(rgb_row({red, green}))},
      // Three palette entries; index 7 lies past them and is black.
      {"8-bit, short palette",
       {.width = 2, .height = 1, .bit_count = 8, .colours_used = 3},
       palette3,
       {2, 7, 0, 0},
       PixelLayout::rgb8,
       rgb_row({blue, black})},
      {"4-bit",
       {.width = 3, .height = 1, .bit_count = 4, .colours_used = 3},
       palette3,
       {0x21, 0x00, 0, 0},
       PixelLayout::rgb8,
       rgb_row({blue, green, red})},
      {"1-bit, row of 10 pixels",
       {.width = 10, .height = 1, .bit_count = 1},
       {0, 0, 0, 0, 255, 255, 255, 0},
       {0xA0, 0xFF, 0, 0},
       PixelLayout::rgb8,
       ByteBuilder().repeat(255, 3).repeat(0, 3).repeat(255, 3).repeat(0, 3 * 5).repeat(255,
                                                                                        3 * 2)},
      {"16-bit, default 5-5-5",
       {.width = 1, .height = 1, .bit_count = 16},
       {},
       {0x10, 0x7C, 0, 0},
       PixelLayout::rgb8,
       {255, 0, 132}},
      {"16-bit, 5-6-5 bit fields after the header",
       {.width = 1,
        .height = 1,
        .bit_count = 16,
        .compression = bitfields,
        .masks = {0xF800, 0x07E0, 0x001F, 0}},
       {},
       {0x00, 0xFC, 0, 0},
       PixelLayout::rgb8,
       {255, 130, 0}},
      {"32-bit without bit fields: no alpha",
       {.width = 1, .height = 1, .bit_count = 32},
       {},
       {3, 2, 1, 99},
       PixelLayout::rgb8,
       {1, 2, 3}},
      {"32-bit, alpha bit fields in a 108-byte header",
       {.header_size = 108,
        .width = 1,
        .height = 1,
        .bit_count = 32,
        .compression = bitfields,
        .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000}},
       {},
       {3, 2, 1, 99},
       PixelLayout::rgba8,
       {1, 2, 3, 99}},
      {"32-bit, alpha bit fields after a 40-byte header",
       {.width = 1,
        .height = 1,
        .bit_count = 32,
        .compression = alpha_bitfields,
        .masks = {0xFF, 0xFF00, 0xFF0000, 0xFF000000}},
       {},
       {1, 2, 3, 4},
       PixelLayout::rgba8,
       {1, 2, 3, 4}},
      // 10-bit channels scaled to 8 bits: 1023, 512, 0.
      {"32-bit, 10-bit fields in a 56-byte header",
       {.header_size = 56,
        .width = 1,
        .height = 1,
        .bit_count = 32,
        .compression = bitfields,
        .masks = {0x3FF00000, 0xFFC00, 0x3FF, 0}},
       {},
       {0x00, 0x00, 0xF8, 0xFF},
       PixelLayout::rgb8,
       {255, 128, 0}},
      // Bottom row: a run of 3 reds, then end of line (the 4th pixel is skipped: black).
      // Middle row: a literal string of 3 (padded to 4 bytes), a run of 1, end of line.
      // Top row: a delta of 2 to the right, a run of 2 greens, end of bitmap.
      {"RLE8",
       {.width = 4, .height = 3, .bit_count = 8, .compression = rle8, .colours_used = 3},
       {10, 10, 10, 0, 0, 0, 255, 0, 0, 255, 0, 0},
       {3, 1, 0, 0, /**/ 0, 3, 2, 1, 2, 0, 1, 0, 0, 0, /**/ 0, 2, 2, 0, 2, 2, 0, 1},
       PixelLayout::rgb8,
       ByteBuilder()
           .bytes(rgb_row({black, black, green, green}))
           .bytes(rgb_row({green, red, green, {10, 10, 10}}))
           .bytes(rgb_row({red, red, red, black}))},
      // Bottom row: a run of 4 alternating indices 1 and 2. Top row: a literal string of 3
      // indices in 2 bytes, then end of bitmap (the 4th pixel stays black).
      {"RLE4",
       {.width = 4, .height = 2, .bit_count = 4, .compression = rle4, .colours_used = 4},
       {0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0},
       {4, 0x12, 0, 0, /**/ 0, 3, 0x31, 0x20, 0, 1},
       PixelLayout::rgb8,
       ByteBuilder()
           .bytes(rgb_row({blue, red, green, black}))
           .bytes(rgb_row({red, green, red, green}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(has_image(decode_image("x.bmp", bmp_file(c.fields, c.palette, c.pixels)),
                          static_cast<std::uint32_t>(c.fields.width),
                          static_cast<std::uint32_t>(c.fields.height), c.layout, c.samples));
  }
}

TEST(BmpReader, EmptyImagesHaveNoPixels) {
  // Width keeps its default of 3, so the result is 3 × 0: the stated width survives although there
  // are no samples.
  EXPECT_TRUE(has_image(decode_image("x.bmp", bmp_file({.height = 0}, {}, {})), 3, 0,
                        PixelLayout::rgb8, std::vector<std::uint8_t>{}));
  // However many rows it claims, an image without columns is delivered at once.
  EXPECT_TRUE(has_image(decode_image("x.bmp", bmp_file({.width = 0, .height = 2147483647}, {}, {})),
                        0, 2147483647, PixelLayout::rgb8, std::vector<std::uint8_t>{}));
}

TEST(BmpReader, EveryTruncationIsADecodingError) {
  expect_every_prefix_refused("x.bmp", bmp_file({}, {}, stored_rows(false)), "BMP");
  // The stream is a run of four, an end of line, three literal indices with a padding byte, and
  // the end-of-bitmap pair 0, 1. Prefixes that lack just that closing pair must be refused as
  // well.
  expect_every_prefix_refused(
      "x.bmp",
      bmp_file({.width = 4, .height = 2, .bit_count = 8, .compression = rle8, .colours_used = 1},
               {0, 0, 255, 0}, {4, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 1}),
      "BMP");
}

TEST(BmpReader, SurvivesCorruptBytes) {
  expect_survives_corruption("x.bmp", bmp_file({}, {}, stored_rows(false)), "BMP");
  // This stream holds a run, a literal string, a delta and the end marker, so changed bytes land
  // in counts, lengths and offsets that move the write position.
  expect_survives_corruption(
      "x.bmp",
      bmp_file({.width = 4, .height = 2, .bit_count = 4, .compression = rle4, .colours_used = 2},
               {0, 0, 255, 0, 255, 0, 0, 0}, {4, 0x10, 0, 3, 0x10, 0x10, 0, 2, 1, 0, 0, 1}),
      "BMP");
  // Here the masks lie inside the header, so corruption also reaches the values that channel
  // shifts and scaling are derived from.
  expect_survives_corruption("x.bmp",
                             bmp_file({.header_size = 108,
                                       .width = 1,
                                       .height = 1,
                                       .bit_count = 32,
                                       .compression = bitfields,
                                       .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000}},
                                      {}, {3, 2, 1, 99}),
                             "BMP");
}

TEST(BmpReader, RefusesBadFiles) {
  std::vector<std::uint8_t> bad_magic = bmp_file({}, {}, stored_rows(false));
  bad_magic[1] = 'A';
  std::vector<std::uint8_t> offset_past_end = bmp_file({}, {}, stored_rows(false));
  // Byte 10 is the low byte of the pixel offset. It goes from 54 to 255, while the file is 54 + 24
  // = 78 bytes long.
  offset_past_end[10] = 0xFF;
  // The error kind shows which check comes first. The 20000 × 20000 files have no pixels at all,
  // yet must report the memory limit, so size is judged before the data is looked for. 4000 × 4000
  // × 3 is 48,000,000 bytes, which passes that limit and then fails for lack of data.
  const std::vector<RefusalCase> cases{
      {"bad magic", bad_magic, ErrorKind::decoding},
      {"unknown header size", bmp_file({.header_size = 64}, {}, stored_rows(false)),
       ErrorKind::decoding},
      {"embedded JPEG", bmp_file({.compression = jpeg}, {}, stored_rows(false)),
       ErrorKind::decoding},
      {"RLE8 at 4 bits", bmp_file({.bit_count = 4, .compression = rle8}, {}, {0, 1}),
       ErrorKind::decoding},
      {"bit fields at 8 bits", bmp_file({.bit_count = 8, .compression = bitfields}, {}, {}),
       ErrorKind::decoding},
      {"3-bit pixels", bmp_file({.bit_count = 3}, {}, stored_rows(false)), ErrorKind::decoding},
      {"negative width", bmp_file({.width = -3}, {}, stored_rows(false)), ErrorKind::decoding},
      {"pixel offset past the end", offset_past_end, ErrorKind::decoding},
      // 20000 × 20000 × 3 bytes: refused from the header alone.
      {"over the decoding limit", bmp_file({.width = 20000, .height = 20000}, {}, {}),
       ErrorKind::memory_limit},
      {"over the decoding limit, top-down", bmp_file({.width = 20000, .height = -20000}, {}, {}),
       ErrorKind::memory_limit},
      {"claims more rows than the file", bmp_file({.width = 4000, .height = 4000}, {}, {1, 2, 3}),
       ErrorKind::decoding},
  };
  expect_all_refused("x.bmp", cases, "BMP");
}

}  // namespace
}  // namespace halvo::testing
