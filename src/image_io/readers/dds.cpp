// DirectDraw Surface: the magic "DDS ", a 124-byte little-endian header holding a 32-byte pixel
// format, then the surface's top mip level followed by any smaller levels, faces or slices (only
// the first image is read). Accepted: the block-compressed FourCCs DXT1, DXT3 and DXT5, decoded
// with libsquish (https://sourceforge.net/projects/libsquish/) into 8-bit RGBA, any size (edge
// blocks are cut); and uncompressed 24-bit pixels as RGB and 32-bit pixels as RGBA, or RGB when
// the alpha mask is empty, each channel taken through its bit mask. Refused: the DX10 extended
// header, every other FourCC, other uncompressed depths, and a file too short for its pixels.
#include <squish.h>

#include <algorithm>
#include <array>
#include <string>

#include "image_io/byte_cursor.hpp"
#include "image_io/readers/channel_mask.hpp"
#include "image_io/readers/readers.hpp"

namespace halvo::image_io {

namespace {

constexpr std::string_view format_name = "DDS";
constexpr std::array<std::uint8_t, 4> magic{'D', 'D', 'S', ' '};
constexpr std::uint32_t header_size = 124;
constexpr std::size_t reserved_header_bytes = 11 * 4;
constexpr std::size_t header_tail_bytes = 5 * 4;  // caps words and a reserved word
constexpr std::uint32_t pixel_format_has_fourcc = 0x4;
constexpr std::uint32_t pixel_format_has_rgb = 0x40;
constexpr std::uint32_t block_side = 4;
constexpr unsigned bits_per_byte = 8;

failure::Error dds_error(std::string reason) {
  return failure::decoding_error(std::string(format_name), std::move(reason));
}

constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return std::uint32_t(std::uint8_t(code[0])) | std::uint32_t(std::uint8_t(code[1])) << 8U |
         std::uint32_t(std::uint8_t(code[2])) << 16U | std::uint32_t(std::uint8_t(code[3])) << 24U;
}

struct BlockCodec {
  std::uint32_t fourcc;
  int squish_flags;
  std::uint64_t block_bytes;
};
constexpr std::array<BlockCodec, 3> block_codecs{{
    {fourcc("DXT1"), squish::kDxt1, 8},
    {fourcc("DXT3"), squish::kDxt3, 16},
    {fourcc("DXT5"), squish::kDxt5, 16},
}};

struct Header {
  std::uint32_t size = 0;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::uint32_t format_flags = 0;
  std::uint32_t fourcc = 0;
  std::uint32_t bit_count = 0;
  std::array<std::uint32_t, 4> masks{};  // red, green, blue, alpha
};

Header parse_header(ByteCursor& cursor) {
  Header h;
  h.size = cursor.u32_le();
  cursor.skip(4);  // flags: which fields are valid; the pixel format below decides everything
  h.height = cursor.u32_le();
  h.width = cursor.u32_le();
  cursor.skip(3 * 4);  // pitch or linear size, depth, mip level count
  cursor.skip(reserved_header_bytes);
  cursor.skip(4);  // the pixel format's own size
  h.format_flags = cursor.u32_le();
  h.fourcc = cursor.u32_le();
  h.bit_count = cursor.u32_le();
  for (std::uint32_t& mask : h.masks) {
    mask = cursor.u32_le();
  }
  cursor.skip(header_tail_bytes);
  return h;
}

std::string fourcc_text(std::uint32_t code) {
  std::string text;
  for (unsigned shift = 0; shift < 32; shift += bits_per_byte) {
    const char c = static_cast<char>((code >> shift) & 0xFFU);
    text.push_back(c >= ' ' && c <= '~' ? c : '?');
  }
  return text;
}

failure::Result<DecodedImage> decode_blocks(ByteCursor& cursor, const Header& h,
                                            const Limits& limits) {
  const auto codec = std::ranges::find(block_codecs, h.fourcc, &BlockCodec::fourcc);
  if (codec == block_codecs.end()) {
    return tl::unexpected(dds_error("unsupported FourCC \"" + fourcc_text(h.fourcc) + "\""));
  }
  if (auto within = check_limits(h.width, h.height, PixelLayout::rgba8, limits, format_name);
      !within) {
    return tl::unexpected(within.error());
  }
  const std::uint64_t blocks_across = (std::uint64_t{h.width} + block_side - 1) / block_side;
  const std::uint64_t blocks_down = (std::uint64_t{h.height} + block_side - 1) / block_side;
  const std::optional<std::uint64_t> block_bytes =
      checked_product({blocks_across, blocks_down, codec->block_bytes});
  if (!fits_in(block_bytes, cursor.remaining())) {
    return tl::unexpected(dds_error("file too short for its blocks"));
  }
  const std::span<const std::uint8_t> blocks = cursor.take(*block_bytes);
  DecodedImage image = make_decoded_image(h.width, h.height, PixelLayout::rgba8);
  if (h.width != 0 && h.height != 0) {
    // Sizes fit an int: the decoding limit keeps width × height × 4 within 512 MiB.
    squish::DecompressImage(image.samples8().data(), static_cast<int>(h.width),
                            static_cast<int>(h.height), blocks.data(), codec->squish_flags);
  }
  return image;
}

failure::Result<DecodedImage> decode_uncompressed(ByteCursor& cursor, const Header& h,
                                                  const Limits& limits) {
  constexpr std::uint32_t rgb_bits = 24;
  constexpr std::uint32_t rgba_bits = 32;
  if (h.bit_count != rgb_bits && h.bit_count != rgba_bits) {
    return tl::unexpected(
        dds_error("unsupported " + std::to_string(h.bit_count) + "-bit uncompressed pixel format"));
  }
  const bool has_alpha = h.bit_count == rgba_bits && h.masks[3] != 0;
  const PixelLayout layout = has_alpha ? PixelLayout::rgba8 : PixelLayout::rgb8;
  if (auto within = check_limits(h.width, h.height, layout, limits, format_name); !within) {
    return tl::unexpected(within.error());
  }
  const std::size_t pixel_bytes = h.bit_count / bits_per_byte;
  if (!fits_in(checked_product({h.width, h.height, pixel_bytes}), cursor.remaining())) {
    return tl::unexpected(dds_error("file too short for its pixels"));
  }
  const std::array channels{ChannelMask(h.masks[0]), ChannelMask(h.masks[1]),
                            ChannelMask(h.masks[2]), ChannelMask(h.masks[3])};
  DecodedImage image = make_decoded_image(h.width, h.height, layout);
  const std::size_t channel_total = channel_count(layout);
  const std::span<std::uint8_t> out = image.samples8();
  for (std::size_t pixel = 0; pixel < out.size() / channel_total; ++pixel) {
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < pixel_bytes; ++i) {
      word |= std::uint32_t{cursor.u8()} << (bits_per_byte * i);
    }
    for (std::size_t c = 0; c < channel_total; ++c) {
      out[pixel * channel_total + c] = channels[c].extract(word);
    }
  }
  return image;
}

}  // namespace

failure::Result<DecodedImage> read_dds(std::span<const std::uint8_t> file_bytes,
                                       const Limits& limits) {
  ByteCursor cursor(file_bytes);
  const std::span<const std::uint8_t> signature = cursor.take(magic.size());
  const Header header = parse_header(cursor);
  if (cursor.exhausted()) {
    return tl::unexpected(dds_error("file too short for the header"));
  }
  if (!std::ranges::equal(signature, magic) || header.size != header_size) {
    return tl::unexpected(dds_error("not a DDS file"));
  }
  if ((header.format_flags & pixel_format_has_fourcc) != 0) {
    return decode_blocks(cursor, header, limits);
  }
  if ((header.format_flags & pixel_format_has_rgb) != 0) {
    return decode_uncompressed(cursor, header, limits);
  }
  return tl::unexpected(dds_error("unsupported pixel format"));
}

}  // namespace halvo::image_io
