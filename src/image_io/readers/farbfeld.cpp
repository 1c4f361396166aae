// farbfeld: the magic "farbfeld", width and height as big-endian 32-bit integers, then every
// pixel as R, G, B, A, each a 16-bit big-endian sample, rows top to bottom. Delivered as 16-bit
// RGBA exactly as stored. A file shorter than its pixels is refused; bytes after them are ignored.
#include <algorithm>
#include <array>
#include <string>

#include "image_io/byte_cursor.hpp"
#include "image_io/readers/readers.hpp"

namespace halvo::image_io {

namespace {

constexpr std::string_view format_name = "farbfeld";
constexpr std::array<std::uint8_t, 8> magic{'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd'};
constexpr std::uint64_t bytes_per_pixel = 8;  // four 16-bit samples

failure::Error farbfeld_error(std::string reason) {
  return failure::decoding_error(std::string(format_name), std::move(reason));
}

}  // namespace

failure::Result<DecodedImage> read_farbfeld(std::span<const std::uint8_t> file_bytes,
                                            const Limits& limits) {
  ByteCursor cursor(file_bytes);
  const std::span<const std::uint8_t> signature = cursor.take(magic.size());
  const std::uint32_t width = cursor.u32_be();
  const std::uint32_t height = cursor.u32_be();
  if (cursor.exhausted() || !std::ranges::equal(signature, magic)) {
    return tl::unexpected(farbfeld_error(cursor.exhausted() ? "file too short for the header"
                                                            : "not a farbfeld file"));
  }
  if (auto within = check_limits(width, height, PixelLayout::rgba16, limits, format_name);
      !within) {
    return tl::unexpected(within.error());
  }
  if (!fits_in(checked_product({width, height, bytes_per_pixel}), cursor.remaining())) {
    return tl::unexpected(farbfeld_error("file too short for its pixels"));
  }
  DecodedImage image = make_decoded_image(width, height, PixelLayout::rgba16);
  for (std::uint16_t& sample : image.samples16()) {
    sample = cursor.u16_be();
  }
  return image;
}

}  // namespace halvo::image_io
