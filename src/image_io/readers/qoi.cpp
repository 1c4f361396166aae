// QOI through the reference qoi.h (the format is described at qoiformat.org): a 14-byte
// header (magic "qoif", big-endian width and height, 3 or 4 channels, colour space 0 or 1), a
// stream of byte-aligned chunks, and an 8-byte end marker. Delivered as 8-bit RGB or RGBA as the
// header says. qoi_decode trusts its input more than we do: it repeats the last pixel when the
// chunks run out and never looks at the end marker. So the header is checked here first, the
// decoding limit applied to it, and the chunk stream walked to make sure it covers every pixel and
// is followed by the end marker; truncated files are refused.
#define QOI_IMPLEMENTATION
#include <qoi.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "handles/release.hpp"
#include "image_io/readers/readers.hpp"

namespace halvo::image_io {

namespace {

constexpr std::string_view format_name = "QOI";

constexpr std::size_t header_size = 14;
constexpr std::array<std::uint8_t, 4> magic = {'q', 'o', 'i', 'f'};
constexpr std::array<std::uint8_t, 8> end_marker = {0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::uint8_t max_colour_space = 1;  // 0 sRGB with linear alpha, 1 all linear

// Chunk tags: two full-byte tags, then four kinds told apart by the top two bits.
constexpr std::uint8_t tag_rgb = 0xfe;
constexpr std::uint8_t tag_rgba = 0xff;
constexpr std::uint8_t tag_mask = 0xc0;
constexpr std::uint8_t tag_luma = 0x80;
constexpr std::uint8_t tag_run = 0xc0;
constexpr std::uint8_t run_mask = 0x3f;
constexpr std::size_t rgb_chunk_size = 4;
constexpr std::size_t rgba_chunk_size = 5;
constexpr std::size_t luma_chunk_size = 2;
// The longest run chunk (one byte) stands for 62 pixels, the most any byte can carry.
constexpr std::uint64_t max_pixels_per_byte = 62;

struct Header {
  std::uint32_t width;
  std::uint32_t height;
  std::uint8_t channels;
};

failure::Error qoi_failure(std::string reason) {
  return failure::decoding_error(std::string(format_name), std::move(reason));
}

std::uint32_t read_big_endian32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24U) | (std::uint32_t{bytes[1]} << 16U) |
         (std::uint32_t{bytes[2]} << 8U) | std::uint32_t{bytes[3]};
}

failure::Result<Header> parse_header(std::span<const std::uint8_t> file_bytes) {
  if (file_bytes.size() < header_size + end_marker.size()) {
    return tl::unexpected(qoi_failure("file too short"));
  }
  if (std::memcmp(file_bytes.data(), magic.data(), magic.size()) != 0) {
    return tl::unexpected(qoi_failure("not a QOI file (bad magic)"));
  }
  const Header header{read_big_endian32(&file_bytes[4]), read_big_endian32(&file_bytes[8]),
                      file_bytes[12]};
  if (header.width == 0 || header.height == 0) {
    return tl::unexpected(qoi_failure("zero width or height"));
  }
  if (header.channels != 3 && header.channels != 4) {
    return tl::unexpected(
        qoi_failure("unsupported channel count " + std::to_string(header.channels)));
  }
  if (file_bytes[13] > max_colour_space) {
    return tl::unexpected(qoi_failure("unknown colour space"));
  }
  return header;
}

std::size_t chunk_size(std::uint8_t tag) {
  if (tag == tag_rgb) {
    return rgb_chunk_size;
  }
  if (tag == tag_rgba) {
    return rgba_chunk_size;
  }
  return (tag & tag_mask) == tag_luma ? luma_chunk_size : 1;
}

// Walks the chunks between the header and the end marker and checks they describe at least
// `pixel_count` pixels, so a truncated file is caught before qoi_decode pads it silently.
failure::Result<void> check_chunks(std::span<const std::uint8_t> chunks,
                                   std::uint64_t pixel_count) {
  std::uint64_t covered = 0;
  std::size_t position = 0;
  while (covered < pixel_count) {
    if (position >= chunks.size()) {
      return tl::unexpected(qoi_failure("pixel data ends early (truncated file)"));
    }
    const std::uint8_t tag = chunks[position];
    const bool is_run = (tag & tag_mask) == tag_run && tag != tag_rgb && tag != tag_rgba;
    covered += is_run ? (tag & run_mask) + 1U : 1U;
    position += chunk_size(tag);
  }
  if (position > chunks.size()) {
    return tl::unexpected(qoi_failure("pixel data ends early (truncated file)"));
  }
  return {};
}

}  // namespace

failure::Result<DecodedImage> read_qoi(std::span<const std::uint8_t> file_bytes,
                                       const Limits& limits) {
  const failure::Result<Header> header = parse_header(file_bytes);
  if (!header) {
    return tl::unexpected(header.error());
  }
  const PixelLayout layout = header->channels == 4 ? PixelLayout::rgba8 : PixelLayout::rgb8;
  if (auto within = check_limits(header->width, header->height, layout, limits, format_name);
      !within) {
    return tl::unexpected(within.error());
  }
  const std::span<const std::uint8_t> tail = file_bytes.last(end_marker.size());
  if (std::memcmp(tail.data(), end_marker.data(), end_marker.size()) != 0) {
    return tl::unexpected(qoi_failure("end marker missing (truncated file)"));
  }
  const std::span<const std::uint8_t> chunks =
      file_bytes.subspan(header_size, file_bytes.size() - header_size - end_marker.size());
  const std::uint64_t pixel_count = std::uint64_t{header->width} * header->height;
  if (pixel_count > chunks.size() * max_pixels_per_byte) {
    return tl::unexpected(qoi_failure("the header claims more pixels than the file can hold"));
  }
  if (auto walked = check_chunks(chunks, pixel_count); !walked) {
    return tl::unexpected(walked.error());
  }
  if (file_bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return tl::unexpected(qoi_failure("file too large"));
  }
  qoi_desc description{};
  // qoi.h allocates with QOI_MALLOC, left at its default: malloc.
  const std::unique_ptr<void, handles::Release<std::free>> decoded(qoi_decode(
      file_bytes.data(), static_cast<int>(file_bytes.size()), &description, header->channels));
  if (!decoded) {
    return tl::unexpected(qoi_failure("the library refused the file"));
  }
  DecodedImage image = make_decoded_image(header->width, header->height, layout);
  const std::span<std::uint8_t> pixels = image.samples8();
  std::memcpy(pixels.data(), decoded.get(), pixels.size());
  return image;
}

}  // namespace halvo::image_io
