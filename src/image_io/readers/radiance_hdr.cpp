// Radiance RGBE pictures: a text header that starts with "#?RADIANCE" or "#?RGBE" and ends with an
// empty line, a resolution line, then scanlines of 4-byte pixels: 8-bit mantissas for red, green
// and blue sharing an 8-bit exponent, each value being mantissa × 2^(exponent − 136) (0 when the
// exponent is 0). Scanlines are flat, or run-length encoded per component (the "new" form that
// starts with 2, 2 and the width, for widths 8 to 32767). Delivered as 32-bit float RGB. Header
// lines and the resolution line are read as the format's own tools read them: the FORMAT value is
// the first word after "FORMAT=", and the resolution line's four fields may be separated (and
// surrounded) by any run of spaces and tabs, as writers that pad the numbers to a fixed width
// produce ("-Y      980 +X      141"). Refused: a FORMAT other than 32-bit_rle_rgbe (the XYZ
// variant), a resolution line other than "-Y height +X width" (the usual top-to-bottom,
// left-to-right order), the old run-length form, and scanlines cut short or overrunning their
// width.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "image_io/byte_cursor.hpp"
#include "image_io/readers/readers.hpp"

namespace halvo::image_io {

namespace {

constexpr std::string_view format_name = "Radiance HDR";
constexpr std::array<std::string_view, 2> signatures{"#?RADIANCE", "#?RGBE"};
constexpr std::string_view format_key = "FORMAT=";
constexpr std::string_view rgbe_format = "32-bit_rle_rgbe";
constexpr std::size_t rgbe_bytes = 4;
constexpr std::uint32_t shortest_encoded_width = 8;
constexpr std::uint32_t longest_encoded_width = 0x7FFF;
constexpr std::uint8_t encoded_scanline_mark = 2;
constexpr std::uint8_t run_code_base = 128;  // a code above it is a run of (code − 128) bytes
constexpr std::uint64_t longest_run = 127;
constexpr std::uint8_t old_run_mark = 1;  // a pixel 1, 1, 1, n repeated the previous pixel
// The exponent's bias of 128 plus the 8 bits of the mantissa, which stands for a fraction.
constexpr int exponent_offset = 136;

failure::Error hdr_error(std::string reason) {
  return failure::decoding_error(std::string(format_name), std::move(reason));
}

// One header line without its line feed; nothing when the file ends before a line feed.
std::optional<std::string> read_line(ByteCursor& cursor) {
  std::string line;
  while (const std::optional<std::uint8_t> c = cursor.peek()) {
    cursor.skip(1);
    if (*c == '\n') {
      return line;
    }
    line.push_back(static_cast<char>(*c));
  }
  return std::nullopt;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The first run of non-blank characters of `text`; empty when it has none. A FORMAT line names
// its format by this word alone: blanks before it and anything after it do not count.
std::string_view first_word(std::string_view text) {
  const auto start = std::ranges::find_if_not(text, is_blank);
  const auto end = std::ranges::find_if(start, text.end(), is_blank);
  return {start, end};
}

failure::Result<void> read_header(ByteCursor& cursor) {
  const std::optional<std::string> first = read_line(cursor);
  if (!first || std::ranges::none_of(signatures, [&](std::string_view signature) {
        return first->starts_with(signature);
      })) {
    return tl::unexpected(hdr_error("not a Radiance file"));
  }
  for (;;) {
    const std::optional<std::string> line = read_line(cursor);
    if (!line) {
      return tl::unexpected(hdr_error("file too short for the header"));
    }
    if (line->empty()) {
      return {};
    }
    if (line->starts_with(format_key)) {
      // A FORMAT line without a value names no format, and is passed over like any other line.
      const std::string_view value = first_word(std::string_view(*line).substr(format_key.size()));
      if (!value.empty() && value != rgbe_format) {
        return tl::unexpected(hdr_error("unsupported " + failure::field_text(*line)));
      }
    }
  }
}

// The whole of `text` as a decimal number; nothing for a sign, another character or overflow.
std::optional<std::uint32_t> parse_number(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || text.empty() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The fields of a resolution line, split at runs of spaces and tabs.
std::vector<std::string_view> resolution_fields(std::string_view line) {
  const auto is_gap = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<std::string_view> fields;
  for (auto at = line.begin(); at != line.end();) {
    const auto start = std::find_if_not(at, line.end(), is_gap);
    at = std::find_if(start, line.end(), is_gap);
    if (start != at) {
      fields.emplace_back(start, at);
    }
  }
  return fields;
}

struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

failure::Result<Resolution> read_resolution(ByteCursor& cursor) {
  const std::string line = read_line(cursor).value_or("");
  const std::vector<std::string_view> fields = resolution_fields(line);
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> width;
  if (fields.size() == 4 && fields[0] == "-Y" && fields[2] == "+X") {
    height = parse_number(fields[1]);
    width = parse_number(fields[3]);
  }
  if (!height || !width) {
    return tl::unexpected(hdr_error("unsupported resolution line " + failure::quoted_field(line)));
  }
  return Resolution{*width, *height};
}

bool can_be_encoded(std::uint32_t width) {
  return width >= shortest_encoded_width && width <= longest_encoded_width;
}

// The fewest bytes a scanline can take: flat pixels, or four components of runs of 127 bytes.
std::uint64_t fewest_scanline_bytes(std::uint32_t width) {
  const std::uint64_t flat = std::uint64_t{width} * rgbe_bytes;
  if (!can_be_encoded(width)) {
    return flat;
  }
  const std::uint64_t runs = (width + longest_run - 1) / longest_run;
  return std::min(flat, rgbe_bytes + rgbe_bytes * runs * 2);
}

bool starts_encoded_scanline(const ByteCursor& cursor, std::uint32_t width) {
  const std::span<const std::uint8_t> rest = cursor.rest();
  constexpr std::uint8_t high_bit = 0x80;
  return can_be_encoded(width) && rest.size() >= rgbe_bytes && rest[0] == encoded_scanline_mark &&
         rest[1] == encoded_scanline_mark && (rest[2] & high_bit) == 0;
}

failure::Result<void> read_flat_scanline(ByteCursor& cursor, std::span<std::uint8_t> row) {
  const std::span<const std::uint8_t> stored = cursor.take(row.size());
  if (cursor.exhausted()) {
    return tl::unexpected(hdr_error("file too short for its scanlines"));
  }
  for (std::size_t i = 0; i < stored.size(); i += rgbe_bytes) {
    if (stored[i] == old_run_mark && stored[i + 1] == old_run_mark &&
        stored[i + 2] == old_run_mark) {
      return tl::unexpected(hdr_error("old-style run-length encoding is not supported"));
    }
  }
  std::ranges::copy(stored, row.begin());
  return {};
}

// One component of an encoded scanline: runs and literal strings filling `width` bytes.
failure::Result<void> read_encoded_component(ByteCursor& cursor, std::span<std::uint8_t> row,
                                             std::size_t component, std::size_t width) {
  std::size_t filled = 0;
  while (filled < width) {
    const std::uint8_t code = cursor.u8();
    const bool is_run = code > run_code_base;
    const std::size_t count = is_run ? code - run_code_base : code;
    const std::span<const std::uint8_t> values = cursor.take(is_run ? 1 : count);
    if (cursor.exhausted()) {
      return tl::unexpected(hdr_error("file too short for its scanlines"));
    }
    if (count == 0 || count > width - filled) {
      return tl::unexpected(hdr_error("bad run-length data in a scanline"));
    }
    for (std::size_t i = 0; i < count; ++i, ++filled) {
      row[filled * rgbe_bytes + component] = values[is_run ? 0 : i];
    }
  }
  return {};
}

failure::Result<void> read_encoded_scanline(ByteCursor& cursor, std::span<std::uint8_t> row,
                                            std::uint32_t width) {
  cursor.skip(2);
  const std::uint32_t stored_width = cursor.u16_be();
  if (stored_width != width) {
    return tl::unexpected(hdr_error("scanline width differs from the image width"));
  }
  for (std::size_t component = 0; component < rgbe_bytes; ++component) {
    if (auto read = read_encoded_component(cursor, row, component, width); !read) {
      return read;
    }
  }
  return {};
}

void expand_rgbe(std::span<const std::uint8_t> row, std::span<float> out) {
  for (std::size_t pixel = 0; pixel < row.size() / rgbe_bytes; ++pixel) {
    const std::span<const std::uint8_t> rgbe = row.subspan(pixel * rgbe_bytes, rgbe_bytes);
    const float scale = rgbe[3] == 0 ? 0.0F : std::ldexp(1.0F, rgbe[3] - exponent_offset);
    for (std::size_t c = 0; c < 3; ++c) {
      out[pixel * 3 + c] = static_cast<float>(rgbe[c]) * scale;
    }
  }
}

failure::Result<void> read_scanlines(ByteCursor& cursor, DecodedImage& image) {
  std::vector<std::uint8_t> row(std::size_t{image.width} * rgbe_bytes);
  const std::span<float> out = image.samples32f();
  const std::size_t row_samples = std::size_t{image.width} * 3;
  for (std::size_t y = 0; y < image.height; ++y) {
    auto read = starts_encoded_scanline(cursor, image.width)
                    ? read_encoded_scanline(cursor, row, image.width)
                    : read_flat_scanline(cursor, row);
    if (!read) {
      return read;
    }
    expand_rgbe(row, out.subspan(y * row_samples, row_samples));
  }
  return {};
}

}  // namespace

failure::Result<DecodedImage> read_radiance_hdr(std::span<const std::uint8_t> file_bytes,
                                                const Limits& limits) {
  ByteCursor cursor(file_bytes);
  if (auto header = read_header(cursor); !header) {
    return tl::unexpected(header.error());
  }
  const failure::Result<Resolution> size = read_resolution(cursor);
  if (!size) {
    return tl::unexpected(size.error());
  }
  if (auto within =
          check_limits(size->width, size->height, PixelLayout::rgb32f, limits, format_name);
      !within) {
    return tl::unexpected(within.error());
  }
  if (!fits_in(checked_product({fewest_scanline_bytes(size->width), size->height}),
               cursor.remaining())) {
    return tl::unexpected(hdr_error("file too short for its scanlines"));
  }
  DecodedImage image = make_decoded_image(size->width, size->height, PixelLayout::rgb32f);
  if (size->width == 0 || size->height == 0) {
    return image;
  }
  if (auto read = read_scanlines(cursor, image); !read) {
    return tl::unexpected(read.error());
  }
  return image;
}

}  // namespace halvo::image_io
