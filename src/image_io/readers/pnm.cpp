// Netpbm images: PBM (P1 plain, P4 raw), PGM (P2, P5), PPM (P3, P6) and PAM (P7), whatever the
// extension. Header fields are decimal numbers separated by white space and '#' comments; PAM has
// keyword lines up to ENDHDR. Samples up to a maxval of 255 come as 8 bits, above 255 as 16 bits
// (big-endian in raw files), rescaled to the full range when the maxval is not 255 or 65535. PBM
// bits are ink: 1 is black (0), 0 is white (255). PAM tuple types BLACKANDWHITE, GRAYSCALE, RGB and
// their _ALPHA forms (or, without a tuple type, depths 1 to 4) give gray, gray + alpha, RGB or
// RGBA. Refused: other tuple types, a maxval of 0 or above 65535, a sample above the maxval, and a
// file too short for its pixels.
#include <array>
#include <string>

#include "image_io/byte_cursor.hpp"
#include "image_io/readers/readers.hpp"

namespace halvo::image_io {

namespace {

constexpr std::string_view format_name = "PNM";
constexpr std::uint32_t largest_maxval = 65535;
constexpr std::uint32_t largest_8bit_maxval = 255;
constexpr std::uint8_t pbm_ink = 0;      // a 1 in a PBM file
constexpr std::uint8_t pbm_paper = 255;  // a 0 in a PBM file
constexpr unsigned bits_per_byte = 8;

failure::Error pnm_error(std::string reason) {
  return failure::decoding_error(std::string(format_name), std::move(reason));
}

enum class Kind { bitmap, graymap, pixmap, arbitrary };

struct Header {
  Kind kind = Kind::graymap;
  bool plain = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t depth = 1;
  std::uint32_t maxval = 1;
  std::string tuple_type;
};

bool is_space(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Skips white space and comments ('#' to the end of the line).
void skip_separators(ByteCursor& cursor) {
  while (const std::optional<std::uint8_t> next = cursor.peek()) {
    if (*next == '#') {
      while (const std::optional<std::uint8_t> c = cursor.peek()) {
        if (*c == '\n' || *c == '\r') {
          break;
        }
        cursor.skip(1);
      }
    } else if (is_space(*next)) {
      cursor.skip(1);
    } else {
      return;
    }
  }
}

// A decimal number after separators; nothing when there is none or it exceeds 32 bits.
std::optional<std::uint32_t> read_decimal(ByteCursor& cursor) {
  skip_separators(cursor);
  std::uint64_t value = 0;
  bool any_digit = false;
  while (const std::optional<std::uint8_t> c = cursor.peek()) {
    if (!is_digit(*c)) {
      break;
    }
    value = value * 10 + (*c - '0');
    if (value > UINT32_MAX) {
      return std::nullopt;
    }
    any_digit = true;
    cursor.skip(1);
  }
  if (!any_digit) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

failure::Result<Header> parse_classic_header(ByteCursor& cursor, Kind kind, bool plain) {
  Header header;
  header.kind = kind;
  header.plain = plain;
  const std::optional<std::uint32_t> width = read_decimal(cursor);
  const std::optional<std::uint32_t> height = read_decimal(cursor);
  const std::optional<std::uint32_t> maxval =
      kind == Kind::bitmap ? std::optional<std::uint32_t>(1) : read_decimal(cursor);
  if (!width || !height || !maxval) {
    return tl::unexpected(pnm_error("malformed header"));
  }
  header.width = *width;
  header.height = *height;
  header.maxval = *maxval;
  header.depth = kind == Kind::pixmap ? 3 : 1;
  // Exactly one white-space byte ends the header of a raw file.
  if (!plain && (!cursor.peek() || !is_space(*cursor.peek()))) {
    return tl::unexpected(pnm_error("malformed header"));
  }
  cursor.skip(plain ? 0 : 1);
  return header;
}

// One PAM header line without its line feed.
std::string read_line(ByteCursor& cursor) {
  std::string line;
  while (const std::optional<std::uint8_t> c = cursor.peek()) {
    cursor.skip(1);
    if (*c == '\n') {
      break;
    }
    line.push_back(static_cast<char>(*c));
  }
  return line;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return is_space(static_cast<std::uint8_t>(c)); };
  while (!text.empty() && space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::uint32_t> parse_number(std::string_view text) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  ByteCursor cursor(bytes);
  const std::optional<std::uint32_t> value = read_decimal(cursor);
  return value && cursor.remaining() == 0 ? value : std::nullopt;
}

// Applies one "KEYWORD value" line; false when the line is not understood.
bool apply_pam_line(std::string_view line, Header& header, std::array<bool, 4>& seen) {
  const std::size_t gap = line.find_first_of(" \t");
  const std::string_view keyword = line.substr(0, gap);
  const std::string_view value = gap == std::string_view::npos ? "" : trim(line.substr(gap));
  if (keyword == "TUPLTYPE") {
    header.tuple_type = value;
    return true;
  }
  constexpr std::array<std::string_view, 4> numeric{"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
  const std::array<std::uint32_t*, 4> fields{&header.width, &header.height, &header.depth,
                                             &header.maxval};
  for (std::size_t i = 0; i < numeric.size(); ++i) {
    if (keyword == numeric[i]) {
      const std::optional<std::uint32_t> number = parse_number(value);
      *fields[i] = number.value_or(0);
      seen[i] = number.has_value();
      return number.has_value();
    }
  }
  return false;
}

failure::Result<Header> parse_pam_header(ByteCursor& cursor) {
  Header header;
  header.kind = Kind::arbitrary;
  std::array<bool, 4> seen{};
  if (!trim(read_line(cursor)).empty()) {
    return tl::unexpected(pnm_error("malformed header"));
  }
  for (;;) {
    if (cursor.peek() == std::nullopt) {
      return tl::unexpected(pnm_error("header without ENDHDR"));
    }
    const std::string raw_line = read_line(cursor);
    const std::string_view line = trim(raw_line);
    if (line == "ENDHDR") {
      break;
    }
    if (!line.empty() && line.front() != '#' && !apply_pam_line(line, header, seen)) {
      return tl::unexpected(pnm_error("malformed header line " + failure::quoted_field(line)));
    }
  }
  if (seen != std::array<bool, 4>{true, true, true, true}) {
    return tl::unexpected(pnm_error("header lacks WIDTH, HEIGHT, DEPTH or MAXVAL"));
  }
  return header;
}

failure::Result<Header> parse_header(ByteCursor& cursor) {
  const std::uint8_t p = cursor.u8();
  const std::uint8_t digit = cursor.u8();
  if (cursor.exhausted() || p != 'P' || digit < '1' || digit > '7') {
    return tl::unexpected(pnm_error("not a Netpbm file"));
  }
  if (digit == '7') {
    return parse_pam_header(cursor);
  }
  constexpr std::array kinds{Kind::bitmap, Kind::graymap, Kind::pixmap};
  const int number = digit - '1';
  return parse_classic_header(cursor, kinds[number % 3], number < 3);
}

// The layout a header's tuple type, depth and maxval deliver.
failure::Result<PixelLayout> choose_layout(const Header& header) {
  if (header.maxval == 0 || header.maxval > largest_maxval) {
    return tl::unexpected(pnm_error("maxval " + std::to_string(header.maxval) + " out of range"));
  }
  struct TupleType {
    std::string_view name;
    std::uint32_t depth;
  };
  constexpr std::array<TupleType, 6> tuple_types{{{"BLACKANDWHITE", 1},
                                                  {"GRAYSCALE", 1},
                                                  {"RGB", 3},
                                                  {"BLACKANDWHITE_ALPHA", 2},
                                                  {"GRAYSCALE_ALPHA", 2},
                                                  {"RGB_ALPHA", 4}}};
  bool known = header.tuple_type.empty() && header.depth >= 1 && header.depth <= 4;
  for (const TupleType& type : tuple_types) {
    known = known || (header.tuple_type == type.name && header.depth == type.depth);
  }
  if (!known || (header.tuple_type.starts_with("BLACKANDWHITE") && header.maxval != 1)) {
    return tl::unexpected(pnm_error("unsupported tuple type " +
                                    failure::quoted_field(header.tuple_type) + " of depth " +
                                    std::to_string(header.depth)));
  }
  constexpr std::array layouts8{PixelLayout::gray8, PixelLayout::gray_alpha8, PixelLayout::rgb8,
                                PixelLayout::rgba8};
  constexpr std::array layouts16{PixelLayout::gray16, PixelLayout::gray_alpha16, PixelLayout::rgb16,
                                 PixelLayout::rgba16};
  return header.maxval > largest_8bit_maxval ? layouts16[header.depth - 1]
                                             : layouts8[header.depth - 1];
}

// The least number of bytes the raster can take, so a header cannot claim more than the file has.
std::optional<std::uint64_t> minimum_raster_bytes(const Header& header) {
  if (header.plain) {  // at least one character a sample
    return checked_product({header.width, header.height, header.depth});
  }
  if (header.kind == Kind::bitmap) {
    const std::uint64_t row_bytes = (std::uint64_t{header.width} + 7) / bits_per_byte;
    return checked_product({row_bytes, header.height});
  }
  const std::uint64_t sample_bytes = header.maxval > largest_8bit_maxval ? 2 : 1;
  return checked_product({header.width, header.height, header.depth, sample_bytes});
}

failure::Result<void> decode_raw_bitmap(ByteCursor& cursor, const Header& header,
                                        std::span<std::uint8_t> out) {
  const std::size_t row_bytes = (std::size_t{header.width} + 7) / bits_per_byte;
  for (std::size_t y = 0; y < header.height; ++y) {
    const std::span<const std::uint8_t> row = cursor.take(row_bytes);
    if (row.size() != row_bytes) {
      return tl::unexpected(pnm_error("file too short for its pixels"));
    }
    for (std::size_t x = 0; x < header.width; ++x) {
      const unsigned bit = (row[x / bits_per_byte] >> (7 - x % bits_per_byte)) & 1U;
      out[y * header.width + x] = bit != 0 ? pbm_ink : pbm_paper;
    }
  }
  return {};
}

failure::Result<void> decode_plain_bitmap(ByteCursor& cursor, std::span<std::uint8_t> out) {
  for (std::uint8_t& pixel : out) {
    skip_separators(cursor);
    const std::uint8_t c = cursor.u8();
    if (c != '0' && c != '1') {
      return tl::unexpected(pnm_error(cursor.exhausted() ? "file too short for its pixels"
                                                         : "bad character in the bitmap"));
    }
    pixel = c == '1' ? pbm_ink : pbm_paper;
  }
  return {};
}

// Gray, colour and PAM samples: read, checked against the maxval, rescaled to the full range.
template <class Sample>
failure::Result<void> decode_samples(ByteCursor& cursor, const Header& header,
                                     std::span<Sample> out) {
  const std::uint64_t full = sizeof(Sample) == 1 ? 255 : 65535;
  const std::uint64_t maxval = header.maxval;
  for (Sample& sample : out) {
    std::optional<std::uint32_t> value;
    if (header.plain) {
      value = read_decimal(cursor);
    } else {
      value = sizeof(Sample) == 1 ? cursor.u8() : cursor.u16_be();
    }
    if (!value || cursor.exhausted()) {
      return tl::unexpected(pnm_error("file too short for its pixels or a bad sample"));
    }
    if (*value > maxval) {
      return tl::unexpected(pnm_error("sample " + std::to_string(*value) + " above maxval " +
                                      std::to_string(maxval)));
    }
    sample = static_cast<Sample>(maxval == full ? *value : (*value * full + maxval / 2) / maxval);
  }
  return {};
}

failure::Result<void> decode_raster(ByteCursor& cursor, const Header& header, DecodedImage& image) {
  if (header.kind == Kind::bitmap) {
    if (header.plain) {
      return decode_plain_bitmap(cursor, image.samples8());
    }
    return decode_raw_bitmap(cursor, header, image.samples8());
  }
  if (bytes_per_sample(image.layout) == 1) {
    return decode_samples(cursor, header, image.samples8());
  }
  return decode_samples(cursor, header, image.samples16());
}

}  // namespace

failure::Result<DecodedImage> read_pnm(std::span<const std::uint8_t> file_bytes,
                                       const Limits& limits) {
  ByteCursor cursor(file_bytes);
  const failure::Result<Header> header = parse_header(cursor);
  if (!header) {
    return tl::unexpected(header.error());
  }
  const failure::Result<PixelLayout> layout = choose_layout(*header);
  if (!layout) {
    return tl::unexpected(layout.error());
  }
  if (auto within = check_limits(header->width, header->height, *layout, limits, format_name);
      !within) {
    return tl::unexpected(within.error());
  }
  if (!fits_in(minimum_raster_bytes(*header), cursor.remaining())) {
    return tl::unexpected(pnm_error("file too short for its pixels"));
  }
  DecodedImage image = make_decoded_image(header->width, header->height, *layout);
  if (header->width == 0 || header->height == 0) {
    return image;  // nothing to read, however many empty rows the header claims
  }
  if (auto decoded = decode_raster(cursor, *header, image); !decoded) {
    return tl::unexpected(decoded.error());
  }
  return image;
}

}  // namespace halvo::image_io
