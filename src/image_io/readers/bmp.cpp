// Windows and OS/2 bitmaps: a 14-byte file header ("BM", the offset of the pixels), a bitmap
// header of 12 (OS/2 core), 40, 52, 56, 108 or 124 bytes, an optional palette, then rows padded to
// 4 bytes, bottom-up unless the height is negative. Accepted: 1, 2, 4 and 8-bit palette indices
// (an index past the palette is black), run-length encoded 8 and 4-bit rows (pixels skipped by a
// delta or an early end of line stay black), and 16, 24 and 32-bit pixels under bit masks
// (BI_BITFIELDS, BI_ALPHABITFIELDS or the default 5-5-5 and 8-8-8 masks), any mask width scaled to
// 8 bits. Delivered as 8-bit RGB, or RGBA for 32-bit pixels with a non-zero alpha mask. Refused:
// other header sizes and compressions (embedded JPEG or PNG), and a file too short for its rows.
// ICO bitmap entries are decoded here too (read_icon_bitmap): the same bitmap header without the
// file header, its height doubled to cover the AND mask.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "image_io/byte_cursor.hpp"
#include "image_io/readers/channel_mask.hpp"
#include "image_io/readers/icon_bitmap.hpp"
#include "image_io/readers/readers.hpp"

namespace halvo::image_io {

namespace {

constexpr std::string_view bmp_format = "BMP";
constexpr std::string_view ico_format = "ICO";
constexpr std::array<std::uint8_t, 2> magic{'B', 'M'};

enum : std::uint32_t {
  compression_none = 0,
  compression_rle8 = 1,
  compression_rle4 = 2,
  compression_bitfields = 3,
  compression_alpha_bitfields = 6,
};
constexpr std::uint32_t core_header_size = 12;
constexpr std::uint32_t info_header_size = 40;
constexpr std::uint32_t info_fields_size = 40;  // bytes the info header's fields take
constexpr std::uint32_t rgb_masks_header_size = 52;
constexpr std::uint32_t rgba_masks_header_size = 56;
constexpr std::array<std::uint32_t, 6> known_header_sizes{12, 40, 52, 56, 108, 124};
constexpr unsigned bits_per_byte = 8;
constexpr std::uint8_t opaque = 255;
constexpr std::uint8_t transparent = 0;

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

struct DibHeader {
  std::uint32_t header_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool top_down = false;
  std::uint16_t bit_count = 0;
  std::uint32_t compression = compression_none;
  std::uint32_t colours_used = 0;
  std::array<std::uint32_t, 4> masks{};  // red, green, blue, alpha
};

failure::Error dib_error(std::string_view format, std::string reason) {
  return failure::decoding_error(std::string(format), std::move(reason));
}

bool uses_bit_masks(std::uint32_t compression) {
  return compression == compression_bitfields || compression == compression_alpha_bitfields;
}

// The masks of a 16, 24 or 32-bit file that names none: 5-5-5 or 8-8-8, alpha only in icons.
std::array<std::uint32_t, 4> default_masks(std::uint16_t bit_count, bool icon) {
  constexpr std::uint32_t alpha_byte = 0xFF000000;
  if (bit_count == 16) {
    return {0x7C00, 0x03E0, 0x001F, 0};
  }
  return {0xFF0000, 0x00FF00, 0x0000FF, icon && bit_count == 32 ? alpha_byte : 0};
}

// The fields after the header size, for the 40-byte header and its longer successors. Masks come
// from the header itself (52 bytes and up) or right after a 40-byte one.
void parse_info_fields(ByteCursor& cursor, DibHeader& h, std::int64_t& width,
                       std::int64_t& height) {
  width = cursor.i32_le();
  height = cursor.i32_le();
  cursor.skip(2);  // planes
  h.bit_count = cursor.u16_le();
  h.compression = cursor.u32_le();
  cursor.skip(3 * 4);  // image size and resolution: not needed to decode
  h.colours_used = cursor.u32_le();
  cursor.skip(4);  // important colours
  const bool masks_follow = h.header_size == info_header_size && uses_bit_masks(h.compression);
  const bool alpha_follows = masks_follow && h.compression == compression_alpha_bitfields;
  std::size_t header_mask_bytes = 0;
  if (h.header_size >= rgb_masks_header_size || masks_follow) {
    for (std::size_t i = 0; i < 3; ++i) {
      h.masks[i] = cursor.u32_le();
    }
    header_mask_bytes = masks_follow ? 0 : 3 * 4;
  }
  if (h.header_size >= rgba_masks_header_size || alpha_follows) {
    h.masks[3] = cursor.u32_le();
    header_mask_bytes = masks_follow ? 0 : 4 * 4;
  }
  cursor.skip(h.header_size - info_fields_size - header_mask_bytes);
}

failure::Result<void> check_header(const DibHeader& h, std::string_view format) {
  constexpr std::array<std::uint16_t, 7> depths{1, 2, 4, 8, 16, 24, 32};
  if (std::ranges::find(depths, h.bit_count) == depths.end()) {
    return tl::unexpected(
        dib_error(format, "unsupported depth of " + std::to_string(h.bit_count) + " bits"));
  }
  const bool fits = h.compression == compression_none ||
                    (h.compression == compression_rle8 && h.bit_count == 8) ||
                    (h.compression == compression_rle4 && h.bit_count == 4) ||
                    (uses_bit_masks(h.compression) && h.bit_count >= 16);
  if (!fits) {
    return tl::unexpected(dib_error(format, "unsupported compression " +
                                                std::to_string(h.compression) + " at " +
                                                std::to_string(h.bit_count) + " bits"));
  }
  return {};
}

// Reads the bitmap header at the cursor, leaving it just after the header and any masks.
failure::Result<DibHeader> parse_dib_header(ByteCursor& cursor, std::string_view format,
                                            bool icon) {
  DibHeader h;
  h.header_size = cursor.u32_le();
  if (!cursor.exhausted() &&
      std::ranges::find(known_header_sizes, h.header_size) == known_header_sizes.end()) {
    return tl::unexpected(
        dib_error(format, "unsupported bitmap header size " + std::to_string(h.header_size)));
  }
  std::int64_t width = 0;
  std::int64_t height = 0;
  if (h.header_size == core_header_size) {
    width = cursor.u16_le();
    height = cursor.u16_le();
    cursor.skip(2);  // planes
    h.bit_count = cursor.u16_le();
  } else {
    parse_info_fields(cursor, h, width, height);
  }
  if (cursor.exhausted()) {
    return tl::unexpected(dib_error(format, "file too short for the bitmap header"));
  }
  if (width < 0) {
    return tl::unexpected(dib_error(format, "negative width"));
  }
  h.width = static_cast<std::uint32_t>(width);
  h.top_down = height < 0;
  h.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
  if (!uses_bit_masks(h.compression)) {
    h.masks = default_masks(h.bit_count, icon);
  }
  if (auto valid = check_header(h, format); !valid) {
    return tl::unexpected(valid.error());
  }
  return h;
}

// The palette of an indexed bitmap, at most 2^depth entries and at most `available_bytes`.
std::vector<Rgb> read_palette(ByteCursor& cursor, const DibHeader& h, std::size_t available_bytes) {
  if (h.bit_count > bits_per_byte) {
    return {};
  }
  const std::size_t entry_bytes = h.header_size == core_header_size ? 3 : 4;
  const std::size_t largest = std::size_t{1} << h.bit_count;
  std::size_t count =
      h.colours_used == 0 ? largest : std::min<std::size_t>(h.colours_used, largest);
  count = std::min(count, available_bytes / entry_bytes);
  std::vector<Rgb> palette;
  for (std::size_t i = 0; i < count; ++i) {
    const std::span<const std::uint8_t> entry = cursor.take(entry_bytes);
    if (entry.size() != entry_bytes) {
      break;
    }
    palette.push_back({entry[2], entry[1], entry[0]});
  }
  return palette;
}

// Writes decoded pixels into the image, turning file rows into image rows.
struct PixelWriter {
  std::span<std::uint8_t> out;
  std::size_t channels = 3;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool top_down = false;

  void put(std::uint64_t x, std::uint64_t file_row, Rgb colour, std::uint8_t alpha) const {
    if (x >= width || file_row >= height) {
      return;
    }
    const std::uint64_t row = top_down ? file_row : height - 1 - file_row;
    const std::span<std::uint8_t> pixel = out.subspan((row * width + x) * channels, channels);
    pixel[0] = colour.r;
    pixel[1] = colour.g;
    pixel[2] = colour.b;
    if (channels == 4) {
      pixel[3] = alpha;
    }
  }
};

Rgb palette_colour(const std::vector<Rgb>& palette, unsigned index) {
  return index < palette.size() ? palette[index] : Rgb{};
}

std::uint64_t row_stride(std::uint32_t width, std::uint16_t bit_count) {
  constexpr std::uint64_t row_alignment_bits = 32;
  return (std::uint64_t{width} * bit_count + row_alignment_bits - 1) / row_alignment_bits * 4;
}

// One uncompressed row: palette indices packed from the high bits, or little-endian pixel words.
void decode_row(std::span<const std::uint8_t> row, std::uint64_t file_row, const DibHeader& h,
                const std::vector<Rgb>& palette, const PixelWriter& writer) {
  const std::array masks{ChannelMask(h.masks[0]), ChannelMask(h.masks[1]), ChannelMask(h.masks[2]),
                         ChannelMask(h.masks[3])};
  const std::size_t pixel_bytes = h.bit_count / bits_per_byte;
  for (std::uint64_t x = 0; x < h.width; ++x) {
    if (h.bit_count <= bits_per_byte) {
      const std::uint64_t bit = x * h.bit_count;
      const unsigned shift = bits_per_byte - h.bit_count - bit % bits_per_byte;
      const unsigned index = (row[bit / bits_per_byte] >> shift) & ((1U << h.bit_count) - 1);
      writer.put(x, file_row, palette_colour(palette, index), opaque);
      continue;
    }
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < pixel_bytes; ++i) {
      word |= std::uint32_t{row[x * pixel_bytes + i]} << (bits_per_byte * i);
    }
    writer.put(x, file_row,
               {masks[0].extract(word), masks[1].extract(word), masks[2].extract(word)},
               masks[3].extract(word));
  }
}

failure::Result<void> decode_uncompressed(ByteCursor& cursor, const DibHeader& h,
                                          const std::vector<Rgb>& palette,
                                          const PixelWriter& writer, std::string_view format) {
  const std::uint64_t stride = row_stride(h.width, h.bit_count);
  if (!fits_in(checked_product({stride, h.height}), cursor.remaining())) {
    return tl::unexpected(dib_error(format, "file too short for its pixels"));
  }
  for (std::uint64_t file_row = 0; file_row < h.height; ++file_row) {
    decode_row(cursor.take(stride), file_row, h, palette, writer);
  }
  return {};
}

// Palette index `i` of a run of 4 or 8-bit indices packed in `bytes`.
unsigned packed_index(std::span<const std::uint8_t> bytes, std::size_t i, bool four_bit) {
  constexpr unsigned nibble = 4;
  constexpr unsigned nibble_mask = 0x0F;
  if (!four_bit) {
    return bytes[i];
  }
  const std::uint8_t byte = bytes[i / 2];
  return i % 2 == 0 ? byte >> nibble : byte & nibble_mask;
}

// Run-length rows. Each code takes at least two bytes, so the loop ends with the data.
failure::Result<void> decode_run_length(ByteCursor& cursor, const DibHeader& h,
                                        const std::vector<Rgb>& palette, const PixelWriter& writer,
                                        std::string_view format) {
  enum : std::uint8_t { end_of_line = 0, end_of_bitmap = 1, delta = 2 };
  const bool four_bit = h.compression == compression_rle4;
  std::uint64_t x = 0;
  std::uint64_t file_row = 0;
  while (file_row < h.height) {
    const std::uint8_t count = cursor.u8();
    const std::uint8_t value = cursor.u8();
    if (cursor.exhausted()) {
      return tl::unexpected(dib_error(format, "run-length data ends before the end of the bitmap"));
    }
    if (count > 0) {  // a run of one index, or of two alternating 4-bit indices
      for (std::size_t i = 0; i < count; ++i) {
        const std::array<std::uint8_t, 1> repeated{value};
        const unsigned index = packed_index(repeated, four_bit ? i % 2 : 0, four_bit);
        writer.put(x + i, file_row, palette_colour(palette, index), opaque);
      }
      x += count;
    } else if (value == end_of_line) {
      x = 0;
      ++file_row;
    } else if (value == end_of_bitmap) {
      break;
    } else if (value == delta) {
      x += cursor.u8();
      file_row += cursor.u8();
    } else {  // a literal string of `value` indices, padded to an even number of bytes
      const std::size_t data_bytes = four_bit ? (value + 1U) / 2 : value;
      const std::span<const std::uint8_t> literal = cursor.take(data_bytes + data_bytes % 2);
      if (cursor.exhausted()) {
        return tl::unexpected(dib_error(format, "file too short for its run-length data"));
      }
      for (std::size_t i = 0; i < value; ++i) {
        const unsigned index = packed_index(literal, i, four_bit);
        writer.put(x + i, file_row, palette_colour(palette, index), opaque);
      }
      x += value;
    }
  }
  return {};
}

bool is_run_length(const DibHeader& h) {
  return h.compression == compression_rle8 || h.compression == compression_rle4;
}

// Whether uncompressed rows are all in the file, checked before the pixels are allocated.
// Run-length data has no such bound: an early end of bitmap leaves the rest black.
bool rows_fit(const ByteCursor& cursor, const DibHeader& h) {
  return is_run_length(h) ||
         fits_in(checked_product({row_stride(h.width, h.bit_count), h.height}), cursor.remaining());
}

failure::Result<void> decode_pixels(ByteCursor& cursor, const DibHeader& h,
                                    const std::vector<Rgb>& palette, DecodedImage& image,
                                    std::string_view format) {
  if (h.width == 0 || h.height == 0) {
    return {};  // nothing to decode, however many empty rows the header claims
  }
  const PixelWriter writer{image.samples8(), channel_count(image.layout), h.width, h.height,
                           h.top_down};
  if (is_run_length(h)) {
    return decode_run_length(cursor, h, palette, writer, format);
  }
  return decode_uncompressed(cursor, h, palette, writer, format);
}

// The 1-bit AND mask of an icon: rows like a 1-bit bitmap's, a set bit making the pixel clear.
failure::Result<void> apply_and_mask(ByteCursor& cursor, const DibHeader& h, DecodedImage& image) {
  const std::uint64_t stride = row_stride(h.width, 1);
  if (!fits_in(checked_product({stride, h.height}), cursor.remaining())) {
    return tl::unexpected(dib_error(ico_format, "file too short for the AND mask"));
  }
  const std::span<std::uint8_t> out = image.samples8();
  constexpr std::size_t rgba = 4;
  for (std::uint64_t file_row = 0; file_row < h.height; ++file_row) {
    const std::span<const std::uint8_t> mask = cursor.take(stride);
    const std::uint64_t row = h.top_down ? file_row : h.height - 1 - file_row;
    for (std::uint64_t x = 0; x < h.width; ++x) {
      const bool clear = ((mask[x / bits_per_byte] >> (7 - x % bits_per_byte)) & 1U) != 0;
      out[(row * h.width + x) * rgba + 3] = clear ? transparent : opaque;
    }
  }
  return {};
}

bool every_alpha_zero(const DecodedImage& image) {
  const std::span<const std::uint8_t> samples = image.samples8();
  for (std::size_t i = 3; i < samples.size(); i += 4) {
    if (samples[i] != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

failure::Result<DecodedImage> read_bmp(std::span<const std::uint8_t> file_bytes,
                                       const Limits& limits) {
  ByteCursor cursor(file_bytes);
  const std::span<const std::uint8_t> signature = cursor.take(magic.size());
  cursor.skip(2 * 4);  // file size and reserved words
  const std::uint32_t pixel_offset = cursor.u32_le();
  if (cursor.exhausted() || !std::ranges::equal(signature, magic)) {
    return tl::unexpected(dib_error(
        bmp_format, cursor.exhausted() ? "file too short for the header" : "not a BMP file"));
  }
  const failure::Result<DibHeader> header = parse_dib_header(cursor, bmp_format, false);
  if (!header) {
    return tl::unexpected(header.error());
  }
  const bool alpha = header->bit_count == 32 && header->masks[3] != 0;
  const PixelLayout layout = alpha ? PixelLayout::rgba8 : PixelLayout::rgb8;
  if (auto within = check_limits(header->width, header->height, layout, limits, bmp_format);
      !within) {
    return tl::unexpected(within.error());
  }
  if (pixel_offset < cursor.position() || pixel_offset > file_bytes.size()) {
    return tl::unexpected(dib_error(bmp_format, "pixel offset outside the file"));
  }
  const std::vector<Rgb> palette = read_palette(cursor, *header, pixel_offset - cursor.position());
  cursor.seek(pixel_offset);
  if (!rows_fit(cursor, *header)) {
    return tl::unexpected(dib_error(bmp_format, "file too short for its pixels"));
  }
  DecodedImage image = make_decoded_image(header->width, header->height, layout);
  if (auto decoded = decode_pixels(cursor, *header, palette, image, bmp_format); !decoded) {
    return tl::unexpected(decoded.error());
  }
  return image;
}

failure::Result<DecodedImage> read_icon_bitmap(std::span<const std::uint8_t> entry,
                                               const Limits& limits) {
  ByteCursor cursor(entry);
  failure::Result<DibHeader> header = parse_dib_header(cursor, ico_format, true);
  if (!header) {
    return tl::unexpected(header.error());
  }
  header->height /= 2;  // the stored height covers the colour image and the AND mask
  if (auto within =
          check_limits(header->width, header->height, PixelLayout::rgba8, limits, ico_format);
      !within) {
    return tl::unexpected(within.error());
  }
  const std::vector<Rgb> palette = read_palette(cursor, *header, cursor.remaining());
  if (!rows_fit(cursor, *header)) {
    return tl::unexpected(dib_error(ico_format, "file too short for its pixels"));
  }
  DecodedImage image = make_decoded_image(header->width, header->height, PixelLayout::rgba8);
  if (auto decoded = decode_pixels(cursor, *header, palette, image, ico_format); !decoded) {
    return tl::unexpected(decoded.error());
  }
  if (header->bit_count == 32 && !every_alpha_zero(image)) {
    return image;  // the entry's own alpha; its AND mask only matters to old displays
  }
  if (header->width == 0 || header->height == 0) {
    return image;
  }
  if (auto masked = apply_and_mask(cursor, *header, image); !masked) {
    return tl::unexpected(masked.error());
  }
  return image;
}

}  // namespace halvo::image_io
