// WebP through libwebp (https://developers.google.com/speed/webp/docs/riff_container; a RIFF
// container around a VP8 lossy or VP8L lossless bitstream, extended by a VP8X chunk for alpha and
// animation). Still files, lossy or lossless, are decoded as 8-bit RGB, or RGBA when the file
// says it has alpha. An animated file gives its first frame as libwebp's demux library composites
// it on the canvas (transparent where the frame does not reach). No colour profile is applied.
// Refused: anything libwebp cannot parse, truncated files included.
#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>
#include <string>

#include "handles/release.hpp"
#include "image_io/readers/readers.hpp"

namespace halvo::image_io {

namespace {

constexpr std::string_view format_name = "WebP";

constexpr std::size_t rgba_channels = 4;

std::string status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "decoding suspended";
    case VP8_STATUS_USER_ABORT:
      return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data (truncated file)";
    default:
      return "status " + std::to_string(static_cast<int>(status));
  }
}

failure::Error webp_failure(std::string reason) {
  return failure::decoding_error(std::string(format_name), std::move(reason));
}

using AnimDecoder = std::unique_ptr<WebPAnimDecoder, handles::Release<WebPAnimDecoderDelete>>;

failure::Result<void> decode_still(std::span<const std::uint8_t> file_bytes, DecodedImage& image) {
  WebPDecoderConfig config;
  if (WebPInitDecoderConfig(&config) == 0) {
    return tl::unexpected(webp_failure("library version mismatch"));
  }
  const bool has_alpha = image.layout == PixelLayout::rgba8;
  const std::span<std::uint8_t> pixels = image.samples8();
  config.output.colorspace = has_alpha ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(image.width * channel_count(image.layout));
  config.output.u.RGBA.size = pixels.size();
  const VP8StatusCode status = WebPDecode(file_bytes.data(), file_bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) {
    return tl::unexpected(webp_failure(status_text(status)));
  }
  return {};
}

// The first frame of an animation, composited on the whole canvas.
failure::Result<void> decode_first_frame(std::span<const std::uint8_t> file_bytes,
                                         DecodedImage& image) {
  WebPAnimDecoderOptions options;
  if (WebPAnimDecoderOptionsInit(&options) == 0) {
    return tl::unexpected(webp_failure("library version mismatch"));
  }
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{file_bytes.data(), file_bytes.size()};
  const AnimDecoder decoder(WebPAnimDecoderNew(&data, &options));
  if (!decoder) {
    return tl::unexpected(webp_failure("the animation cannot be parsed"));
  }
  WebPAnimInfo info{};
  if (WebPAnimDecoderGetInfo(decoder.get(), &info) == 0 || info.canvas_width != image.width ||
      info.canvas_height != image.height) {
    return tl::unexpected(webp_failure("inconsistent animation canvas"));
  }
  std::uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) == 0 || canvas == nullptr) {
    return tl::unexpected(webp_failure("the first frame cannot be decoded"));
  }
  const std::span<std::uint8_t> pixels = image.samples8();
  const std::size_t channels = channel_count(image.layout);
  const std::size_t pixel_count = std::size_t{image.width} * image.height;
  for (std::size_t i = 0; i < pixel_count; ++i) {
    for (std::size_t c = 0; c < channels; ++c) {
      pixels[i * channels + c] = canvas[i * rgba_channels + c];
    }
  }
  return {};
}

}  // namespace

failure::Result<DecodedImage> read_webp(std::span<const std::uint8_t> file_bytes,
                                        const Limits& limits) {
  WebPBitstreamFeatures features{};
  // For an animated file these are the canvas's size and the VP8X alpha flag.
  if (const VP8StatusCode status = WebPGetFeatures(file_bytes.data(), file_bytes.size(), &features);
      status != VP8_STATUS_OK) {
    return tl::unexpected(webp_failure(status_text(status)));
  }
  if (features.width <= 0 || features.height <= 0) {
    return tl::unexpected(webp_failure("invalid image size"));
  }
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);
  const PixelLayout layout = features.has_alpha != 0 ? PixelLayout::rgba8 : PixelLayout::rgb8;
  if (auto within = check_limits(width, height, layout, limits, format_name); !within) {
    return tl::unexpected(within.error());
  }
  DecodedImage image = make_decoded_image(width, height, layout);
  const failure::Result<void> decoded = features.has_animation != 0
                                            ? decode_first_frame(file_bytes, image)
                                            : decode_still(file_bytes, image);
  if (!decoded) {
    return tl::unexpected(decoded.error());
  }
  return image;
}

}  // namespace halvo::image_io
