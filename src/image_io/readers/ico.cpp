// Windows icons (and cursors, which share the layout): a 6-byte directory header, 16-byte entries
// giving each image's size, depth and place in the file, then the images. We decode one image,
// the largest (width × height, a 0 in the directory meaning 256; then the highest depth; the
// first of equals). A PNG entry (told by its signature) goes to the PNG reader and comes in the
// layout that gives; a bitmap entry is a bitmap header without file header, decoded as 8-bit RGBA
// with its AND mask as alpha (bmp.cpp). Refused: a directory without entries, an entry outside
// the file, and whatever the entry's own decoder refuses.
#include <algorithm>
#include <array>
#include <string>

#include "image_io/byte_cursor.hpp"
#include "image_io/readers/icon_bitmap.hpp"
#include "image_io/readers/readers.hpp"

namespace halvo::image_io {

namespace {

constexpr std::string_view format_name = "ICO";
constexpr std::uint16_t type_icon = 1;
constexpr std::uint16_t type_cursor = 2;
constexpr std::uint32_t zero_size_means = 256;
constexpr std::array<std::uint8_t, 8> png_signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

failure::Error ico_error(std::string reason) {
  return failure::decoding_error(std::string(format_name), std::move(reason));
}

struct Entry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bit_count = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;

  [[nodiscard]] std::uint64_t area() const { return std::uint64_t{width} * height; }
};

Entry parse_entry(ByteCursor& cursor) {
  Entry entry;
  const std::uint8_t width = cursor.u8();
  const std::uint8_t height = cursor.u8();
  entry.width = width == 0 ? zero_size_means : width;
  entry.height = height == 0 ? zero_size_means : height;
  cursor.skip(2 + 2);  // colour count, reserved byte, colour planes or cursor hotspot
  entry.bit_count = cursor.u16_le();
  entry.size = cursor.u32_le();
  entry.offset = cursor.u32_le();
  return entry;
}

bool is_larger(const Entry& candidate, const Entry& best) {
  if (candidate.area() != best.area()) {
    return candidate.area() > best.area();
  }
  return candidate.bit_count > best.bit_count;
}

failure::Result<Entry> choose_entry(ByteCursor& cursor) {
  const std::uint16_t reserved = cursor.u16_le();
  const std::uint16_t type = cursor.u16_le();
  const std::uint16_t count = cursor.u16_le();
  if (cursor.exhausted() || reserved != 0 || (type != type_icon && type != type_cursor)) {
    return tl::unexpected(
        ico_error(cursor.exhausted() ? "file too short for the directory" : "not an ICO file"));
  }
  if (count == 0) {
    return tl::unexpected(ico_error("the directory lists no image"));
  }
  Entry best = parse_entry(cursor);
  for (std::uint16_t i = 1; i < count; ++i) {
    const Entry candidate = parse_entry(cursor);
    best = is_larger(candidate, best) ? candidate : best;
  }
  if (cursor.exhausted()) {
    return tl::unexpected(ico_error("file too short for the directory"));
  }
  return best;
}

// Errors of the PNG reader name ICO, the format the file was taken for.
failure::Error as_icon_error(failure::Error error) {
  error.detail = "PNG entry: " + error.detail;
  error.format = std::string(format_name);
  return error;
}

}  // namespace

failure::Result<DecodedImage> read_ico(std::span<const std::uint8_t> file_bytes,
                                       const Limits& limits) {
  ByteCursor cursor(file_bytes);
  const failure::Result<Entry> entry = choose_entry(cursor);
  if (!entry) {
    return tl::unexpected(entry.error());
  }
  cursor.seek(entry->offset);
  const std::span<const std::uint8_t> image_bytes = cursor.take(entry->size);
  if (cursor.exhausted()) {
    return tl::unexpected(ico_error("image entry outside the file"));
  }
  if (image_bytes.size() >= png_signature.size() &&
      std::ranges::equal(image_bytes.first(png_signature.size()), png_signature)) {
    return read_png(image_bytes, limits).map_error(as_icon_error);
  }
  return read_icon_bitmap(image_bytes, limits);
}

}  // namespace halvo::image_io
