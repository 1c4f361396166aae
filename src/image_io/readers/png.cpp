// PNG through libspng (https://libspng.org), which reports errors as codes instead of longjmp.
// Samples come at their stored depth: 1, 2 and 4-bit gray scaled to 8 bits, 8 and 16-bit kept,
// palettes expanded to 8-bit RGB, and a tRNS chunk turning gray into gray + alpha and colour into
// RGBA. No gamma or colour-space transform is applied.
//
// Ancillary chunks other than tRNS are left out before libspng sees them (ChunkFilter): the tool
// uses none of them, and libspng would inflate every zTXt, iTXt and iCCP chunk in full, so a file
// of a few megabytes could make it inflate gigabytes before the image is reached. The chunks it
// reads (critical ones and tRNS) keep their CRC checks, and the chunks after the image data are
// read through IEND, so the last IDAT chunk's CRC is checked too.
#include <spng.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "handles/release.hpp"
#include "image_io/readers/readers.hpp"

namespace halvo::image_io {

namespace {

constexpr std::string_view format_name = "PNG";

enum : std::uint8_t {
  colour_gray = 0,
  colour_rgb = 2,
  colour_palette = 3,
  colour_gray_alpha = 4,
  colour_rgba = 6,
};

using SpngContext = std::unique_ptr<spng_ctx, handles::Release<spng_ctx_free>>;

// Serves libspng the file's bytes without the ancillary chunks the decoding does not use. It
// walks the chunk headers as the bytes go by; a chunk whose stated length runs past the end of
// the file is passed on as it is, for libspng to refuse.
class ChunkFilter {
 public:
  explicit ChunkFilter(std::span<const std::uint8_t> file) : file_(file) {}

  static int read(spng_ctx* /*ctx*/, void* user, void* destination, std::size_t length) {
    return static_cast<ChunkFilter*>(user)->fill(static_cast<std::uint8_t*>(destination), length);
  }

 private:
  static constexpr std::size_t signature_size = 8;
  static constexpr std::size_t header_size = 8;   // length and type
  static constexpr std::size_t framing_size = 12;  // length, type and CRC

  [[nodiscard]] std::size_t left() const { return file_.size() - position_; }

  [[nodiscard]] static bool is_used(const std::uint8_t* type) {
    constexpr std::uint8_t ancillary_bit = 0x20;  // lower-case first letter
    return (type[0] & ancillary_bit) == 0 || std::memcmp(type, "tRNS", 4) == 0;
  }

  // At a chunk boundary: skips unused chunks, then makes the next chunk the one passed on.
  void start_chunk() {
    while (left() >= header_size) {
      const std::uint8_t* header = file_.data() + position_;
      const std::uint64_t data_length = std::uint64_t{header[0]} << 24U |
                                        std::uint64_t{header[1]} << 16U |
                                        std::uint64_t{header[2]} << 8U | header[3];
      const std::uint64_t whole = framing_size + data_length;
      if (is_used(header + 4) || whole > left()) {
        chunk_left_ = static_cast<std::size_t>(std::min<std::uint64_t>(whole, left()));
        return;
      }
      position_ += static_cast<std::size_t>(whole);
    }
    chunk_left_ = left();
  }

  int fill(std::uint8_t* destination, std::size_t length) {
    while (length > 0) {
      if (chunk_left_ == 0) {
        start_chunk();
      }
      const std::size_t count = std::min(length, chunk_left_);
      if (count == 0) {
        return SPNG_IO_EOF;
      }
      std::memcpy(destination, file_.data() + position_, count);
      position_ += count;
      chunk_left_ -= count;
      destination += count;
      length -= count;
    }
    return 0;
  }

  std::span<const std::uint8_t> file_;
  std::size_t position_ = 0;
  std::size_t chunk_left_ = std::min(signature_size, file_.size());  // of the chunk passed on
};

failure::Error spng_failure(int code) {
  return failure::decoding_error(std::string(format_name), spng_strerror(code));
}

// The layout we deliver and the libspng output format that produces it.
struct OutputChoice {
  PixelLayout layout;
  int spng_format;
  int flags;
};

OutputChoice choose_output(const spng_ihdr& header, bool has_transparency) {
  const bool sixteen = header.bit_depth == 16;
  const int trns = has_transparency ? SPNG_DECODE_TRNS : 0;
  switch (header.color_type) {
    case colour_gray:
      if (has_transparency) {
        return sixteen ? OutputChoice{PixelLayout::gray_alpha16, SPNG_FMT_GA16, trns}
                       : OutputChoice{PixelLayout::gray_alpha8, SPNG_FMT_GA8, trns};
      }
      // At 8 bits the stored layout is the delivered one, and libspng's own format is its
      // fastest path; lower depths are scaled up by the G8 conversion.
      return sixteen || header.bit_depth == 8
                 ? OutputChoice{sixteen ? PixelLayout::gray16 : PixelLayout::gray8, SPNG_FMT_PNG, 0}
                 : OutputChoice{PixelLayout::gray8, SPNG_FMT_G8, 0};
    case colour_rgb:
      if (has_transparency) {
        return sixteen ? OutputChoice{PixelLayout::rgba16, SPNG_FMT_RGBA16, trns}
                       : OutputChoice{PixelLayout::rgba8, SPNG_FMT_RGBA8, trns};
      }
      // 8-bit RGB is delivered as stored: libspng's own format, its fastest path.
      return sixteen ? OutputChoice{PixelLayout::rgb16, SPNG_FMT_PNG, 0}
                     : OutputChoice{PixelLayout::rgb8, SPNG_FMT_PNG, 0};
    case colour_palette:
      return has_transparency ? OutputChoice{PixelLayout::rgba8, SPNG_FMT_RGBA8, trns}
                              : OutputChoice{PixelLayout::rgb8, SPNG_FMT_RGB8, 0};
    case colour_gray_alpha:
      return sixteen ? OutputChoice{PixelLayout::gray_alpha16, SPNG_FMT_PNG, 0}
                     : OutputChoice{PixelLayout::gray_alpha8, SPNG_FMT_PNG, 0};
    default:
      return sixteen ? OutputChoice{PixelLayout::rgba16, SPNG_FMT_RGBA16, 0}
                     : OutputChoice{PixelLayout::rgba8, SPNG_FMT_RGBA8, 0};
  }
}

// The decoded image's samples as raw bytes, for libspng to fill in host byte order.
std::span<std::uint8_t> sample_bytes(DecodedImage& image) {
  return std::visit(
      [](auto& samples) {
        return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(samples.data()),
                                       samples.size() * sizeof(samples[0]));
      },
      image.samples);
}

}  // namespace

failure::Result<DecodedImage> read_png(std::span<const std::uint8_t> file_bytes,
                                       const Limits& limits) {
  const SpngContext ctx(spng_ctx_new(0));
  if (!ctx) {
    return tl::unexpected(failure::decoding_error(std::string(format_name), "out of memory"));
  }
  ChunkFilter filter(file_bytes);
  if (const int code = spng_set_png_stream(ctx.get(), &ChunkFilter::read, &filter)) {
    return tl::unexpected(spng_failure(code));
  }
  spng_ihdr header{};
  if (const int code = spng_get_ihdr(ctx.get(), &header)) {
    return tl::unexpected(spng_failure(code));
  }
  spng_trns transparency{};
  const int trns_code = spng_get_trns(ctx.get(), &transparency);
  if (trns_code != 0 && trns_code != SPNG_ECHUNKAVAIL) {
    return tl::unexpected(spng_failure(trns_code));
  }
  const OutputChoice output = choose_output(header, trns_code == 0);
  if (auto within = check_limits(header.width, header.height, output.layout, limits, format_name);
      !within) {
    return tl::unexpected(within.error());
  }
  std::size_t decoded_size = 0;
  if (const int code = spng_decoded_image_size(ctx.get(), output.spng_format, &decoded_size)) {
    return tl::unexpected(spng_failure(code));
  }
  DecodedImage image = make_decoded_image(header.width, header.height, output.layout);
  const std::span<std::uint8_t> out = sample_bytes(image);
  if (decoded_size != out.size()) {
    return tl::unexpected(
        failure::decoding_error(std::string(format_name), "unexpected decoded image size"));
  }
  if (const int code =
          spng_decode_image(ctx.get(), out.data(), out.size(), output.spng_format, output.flags)) {
    return tl::unexpected(spng_failure(code));
  }
  // The image ends where its compressed stream does; the rest of the last IDAT chunk, its CRC and
  // the chunks after it are read only when asked for.
  if (const int code = spng_decode_chunks(ctx.get())) {
    return tl::unexpected(spng_failure(code));
  }
  return image;
}

}  // namespace halvo::image_io
