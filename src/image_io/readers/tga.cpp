// Truevision TGA: an 18-byte little-endian header, an optional image ID, an optional colour map,
// then the pixels, uncompressed or run-length encoded (packets of up to 128 pixels, a run or a
// literal string; packets may cross rows). Accepted: image types 1 and 9 (colour-mapped, 8-bit
// indices into 15, 16, 24 or 32-bit entries), 2 and 10 (true colour of 15, 16, 24 or 32 bits) and
// 3 and 11 (8-bit gray, or 16-bit gray + alpha). 15/16-bit colour is 5-5-5 expanded to 8 bits
// (its top bit ignored); 32-bit colour carries alpha. Rows are bottom-up unless the descriptor's
// top-down bit is set; right-to-left rows are mirrored. Any other image type or depth, an index
// outside the colour map and a file too short for its pixels are refused.
#include <algorithm>
#include <string>
#include <vector>

#include "image_io/byte_cursor.hpp"
#include "image_io/readers/readers.hpp"

namespace halvo::image_io {

namespace {

constexpr std::string_view format_name = "TGA";

enum : std::uint8_t {
  type_colour_mapped = 1,
  type_true_colour = 2,
  type_gray = 3,
  type_run_length_flag = 8,  // types 9, 10, 11 are 1, 2, 3 run-length encoded
};
constexpr std::uint8_t map_present = 1;
constexpr std::uint8_t index_bits = 8;  // the only index width we read
constexpr std::uint8_t descriptor_right_to_left = 0x10;
constexpr std::uint8_t descriptor_top_down = 0x20;
constexpr std::uint8_t packet_is_run = 0x80;
constexpr std::uint8_t packet_count_mask = 0x7F;
constexpr std::uint64_t largest_packet_pixels = 128;

failure::Error tga_error(std::string reason) {
  return failure::decoding_error(std::string(format_name), std::move(reason));
}

struct Header {
  std::uint8_t id_length = 0;
  std::uint8_t map_type = 0;
  std::uint8_t image_type = 0;
  std::uint16_t map_first = 0;
  std::uint16_t map_length = 0;
  std::uint8_t map_entry_bits = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t pixel_bits = 0;
  std::uint8_t descriptor = 0;
};

// How one stored pixel (or colour-map entry) turns into output samples.
enum class StoredKind { gray, gray_alpha, bgr555, bgr, bgra, index };

struct PixelFormat {
  StoredKind stored = StoredKind::gray;
  PixelLayout layout = PixelLayout::gray8;
};

std::size_t stored_bytes(std::uint8_t bits) { return (std::size_t{bits} + 7) / 8; }

Header parse_header(ByteCursor& cursor) {
  Header h;
  h.id_length = cursor.u8();
  h.map_type = cursor.u8();
  h.image_type = cursor.u8();
  h.map_first = cursor.u16_le();
  h.map_length = cursor.u16_le();
  h.map_entry_bits = cursor.u8();
  cursor.skip(4);  // x and y origin: screen placement, not needed to decode
  h.width = cursor.u16_le();
  h.height = cursor.u16_le();
  h.pixel_bits = cursor.u8();
  h.descriptor = cursor.u8();
  return h;
}

// The stored kind of a true-colour depth (pixels or colour-map entries); nothing if unsupported.
std::optional<PixelFormat> colour_format(std::uint8_t bits) {
  switch (bits) {
    case 15:
    case 16:
      return PixelFormat{StoredKind::bgr555, PixelLayout::rgb8};
    case 24:
      return PixelFormat{StoredKind::bgr, PixelLayout::rgb8};
    case 32:
      return PixelFormat{StoredKind::bgra, PixelLayout::rgba8};
    default:
      return std::nullopt;
  }
}

failure::Result<PixelFormat> choose_format(const Header& h) {
  std::optional<PixelFormat> format;
  switch (h.image_type & ~type_run_length_flag) {
    case type_colour_mapped:
      if (h.map_type == map_present && h.pixel_bits == index_bits) {
        format = colour_format(h.map_entry_bits);
        if (format) {
          format->stored = StoredKind::index;
        }
      }
      break;
    case type_true_colour:
      format = colour_format(h.pixel_bits);
      break;
    case type_gray:
      if (h.pixel_bits == 8 || h.pixel_bits == 16) {
        format = h.pixel_bits == 8 ? PixelFormat{StoredKind::gray, PixelLayout::gray8}
                                   : PixelFormat{StoredKind::gray_alpha, PixelLayout::gray_alpha8};
      }
      break;
    default:
      return tl::unexpected(tga_error("unsupported image type " + std::to_string(h.image_type)));
  }
  if (!format) {
    return tl::unexpected(tga_error("unsupported image type " + std::to_string(h.image_type) +
                                    " with " + std::to_string(h.pixel_bits) + "-bit pixels"));
  }
  return *format;
}

std::uint8_t expand5(unsigned value) {
  constexpr unsigned five_bits = 0x1F;
  value &= five_bits;
  return static_cast<std::uint8_t>((value << 3U) | (value >> 2U));
}

// Writes the output samples of one stored true-colour or gray value.
void expand_colour(StoredKind kind, std::span<const std::uint8_t> stored,
                   std::span<std::uint8_t> out) {
  switch (kind) {
    case StoredKind::gray:
      out[0] = stored[0];
      break;
    case StoredKind::gray_alpha:
      out[0] = stored[0];
      out[1] = stored[1];
      break;
    case StoredKind::bgr555: {
      const unsigned value = stored[0] | (unsigned{stored[1]} << 8U);
      out[0] = expand5(value >> 10U);
      out[1] = expand5(value >> 5U);
      out[2] = expand5(value);
      break;
    }
    case StoredKind::bgr:
    case StoredKind::bgra:
      out[0] = stored[2];
      out[1] = stored[1];
      out[2] = stored[0];
      if (kind == StoredKind::bgra) {
        out[3] = stored[3];
      }
      break;
    case StoredKind::index:
      break;
  }
}

// The colour map expanded to output samples, one entry after the other. A file of colour map type
// 0 holds no map: its map fields ought to be zero and are not read.
failure::Result<std::vector<std::uint8_t>> read_colour_map(ByteCursor& cursor, const Header& h,
                                                           const PixelFormat& format) {
  if (h.map_type == 0) {
    return std::vector<std::uint8_t>{};
  }
  const std::size_t entry_bytes = stored_bytes(h.map_entry_bits);
  const std::span<const std::uint8_t> stored = cursor.take(entry_bytes * h.map_length);
  if (cursor.exhausted()) {
    return tl::unexpected(tga_error("file too short for its colour map"));
  }
  if (format.stored != StoredKind::index) {
    return std::vector<std::uint8_t>{};  // a map beside true-colour pixels is not needed
  }
  const std::size_t channels = channel_count(format.layout);
  const StoredKind entry_kind = colour_format(h.map_entry_bits)->stored;
  std::vector<std::uint8_t> map(channels * h.map_length);
  for (std::size_t i = 0; i < h.map_length; ++i) {
    expand_colour(entry_kind, stored.subspan(i * entry_bytes, entry_bytes),
                  std::span(map).subspan(i * channels, channels));
  }
  return map;
}

// Expands run-length packets into `pixel_count` stored pixels, in file order.
failure::Result<std::vector<std::uint8_t>> decode_run_length(ByteCursor& cursor,
                                                             std::size_t pixel_count,
                                                             std::size_t pixel_bytes) {
  std::vector<std::uint8_t> pixels(pixel_count * pixel_bytes);
  std::size_t done = 0;
  while (done < pixel_count) {
    const std::uint8_t packet = cursor.u8();
    // A packet reaching past the last pixel is cut there.
    const std::size_t count =
        std::min<std::size_t>((packet & packet_count_mask) + 1U, pixel_count - done);
    const bool is_run = (packet & packet_is_run) != 0;
    const std::span<const std::uint8_t> stored =
        cursor.take(is_run ? pixel_bytes : count * pixel_bytes);
    if (cursor.exhausted()) {
      return tl::unexpected(tga_error("file too short for its run-length data"));
    }
    auto target = pixels.begin() + static_cast<std::ptrdiff_t>(done * pixel_bytes);
    for (std::size_t i = 0; i < (is_run ? count : 1U); ++i) {
      target = std::ranges::copy(stored, target).out;
    }
    done += count;
  }
  return pixels;
}

// Places the stored pixels (file order) into the image, honouring the origin.
failure::Result<void> place_pixels(std::span<const std::uint8_t> stored, const Header& h,
                                   const PixelFormat& format, std::span<const std::uint8_t> map,
                                   DecodedImage& image) {
  const std::size_t pixel_bytes = stored_bytes(h.pixel_bits);
  const std::size_t channels = channel_count(format.layout);
  const bool top_down = (h.descriptor & descriptor_top_down) != 0;
  const bool right_to_left = (h.descriptor & descriptor_right_to_left) != 0;
  const std::span<std::uint8_t> out = image.samples8();
  for (std::size_t i = 0; i < std::size_t{h.width} * h.height; ++i) {
    const std::size_t file_row = i / h.width;
    const std::size_t file_column = i % h.width;
    const std::size_t row = top_down ? file_row : h.height - 1 - file_row;
    const std::size_t column = right_to_left ? h.width - 1 - file_column : file_column;
    const std::span<std::uint8_t> target =
        out.subspan((row * h.width + column) * channels, channels);
    const std::span<const std::uint8_t> pixel = stored.subspan(i * pixel_bytes, pixel_bytes);
    if (format.stored != StoredKind::index) {
      expand_colour(format.stored, pixel, target);
      continue;
    }
    const int entry = int{pixel[0]} - h.map_first;
    if (entry < 0 || entry >= h.map_length) {
      return tl::unexpected(tga_error("colour index outside the colour map"));
    }
    std::ranges::copy(map.subspan(static_cast<std::size_t>(entry) * channels, channels),
                      target.begin());
  }
  return {};
}

// The stored pixels in file order: straight from the file, or expanded from run-length packets.
failure::Result<std::vector<std::uint8_t>> read_stored_pixels(ByteCursor& cursor, const Header& h) {
  const std::size_t pixel_count = std::size_t{h.width} * h.height;
  const std::size_t pixel_bytes = stored_bytes(h.pixel_bits);
  if ((h.image_type & type_run_length_flag) == 0) {
    const std::span<const std::uint8_t> stored = cursor.take(pixel_count * pixel_bytes);
    if (cursor.exhausted()) {
      return tl::unexpected(tga_error("file too short for its pixels"));
    }
    return std::vector<std::uint8_t>(stored.begin(), stored.end());
  }
  // Every packet holds at most 128 pixels in at least a count byte and one pixel.
  const std::uint64_t fewest_packets =
      (pixel_count + largest_packet_pixels - 1) / largest_packet_pixels;
  if (!fits_in(checked_product({fewest_packets, 1 + pixel_bytes}), cursor.remaining())) {
    return tl::unexpected(tga_error("file too short for its run-length data"));
  }
  return decode_run_length(cursor, pixel_count, pixel_bytes);
}

}  // namespace

failure::Result<DecodedImage> read_tga(std::span<const std::uint8_t> file_bytes,
                                       const Limits& limits) {
  ByteCursor cursor(file_bytes);
  const Header header = parse_header(cursor);
  if (cursor.exhausted()) {
    return tl::unexpected(tga_error("file too short for the header"));
  }
  const failure::Result<PixelFormat> format = choose_format(header);
  if (!format) {
    return tl::unexpected(format.error());
  }
  if (auto within = check_limits(header.width, header.height, format->layout, limits, format_name);
      !within) {
    return tl::unexpected(within.error());
  }
  cursor.skip(header.id_length);
  const failure::Result<std::vector<std::uint8_t>> map = read_colour_map(cursor, header, *format);
  if (!map) {
    return tl::unexpected(map.error());
  }
  const failure::Result<std::vector<std::uint8_t>> stored = read_stored_pixels(cursor, header);
  if (!stored) {
    return tl::unexpected(stored.error());
  }
  DecodedImage image = make_decoded_image(header.width, header.height, format->layout);
  if (auto placed = place_pixels(*stored, header, *format, *map, image); !placed) {
    return tl::unexpected(placed.error());
  }
  return image;
}

}  // namespace halvo::image_io
