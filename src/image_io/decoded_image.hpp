#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace halvo::image_io {

// The ten pixel layouts a reader may deliver: samples at the depth the file stores them.
enum class PixelLayout {
  gray8,
  gray_alpha8,
  rgb8,
  rgba8,
  gray16,
  gray_alpha16,
  rgb16,
  rgba16,
  rgb32f,
  rgba32f,
};

[[nodiscard]] constexpr std::size_t channel_count(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::gray8:
    case PixelLayout::gray16:
      return 1;
    case PixelLayout::gray_alpha8:
    case PixelLayout::gray_alpha16:
      return 2;
    case PixelLayout::rgb8:
    case PixelLayout::rgb16:
    case PixelLayout::rgb32f:
      return 3;
    case PixelLayout::rgba8:
    case PixelLayout::rgba16:
    case PixelLayout::rgba32f:
      return 4;
  }
  return 0;
}

[[nodiscard]] constexpr std::size_t bytes_per_sample(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::gray8:
    case PixelLayout::gray_alpha8:
    case PixelLayout::rgb8:
    case PixelLayout::rgba8:
      return 1;
    case PixelLayout::gray16:
    case PixelLayout::gray_alpha16:
    case PixelLayout::rgb16:
    case PixelLayout::rgba16:
      return 2;
    case PixelLayout::rgb32f:
    case PixelLayout::rgba32f:
      return 4;
  }
  return 0;
}

// A decoded image: width × height pixels, row-major, no row padding, channels interleaved
// (gray, gray + alpha, R G B, R G B A). The sample vector's type matches the layout's depth.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::gray8;
  std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<float>> samples;

  [[nodiscard]] std::span<std::uint8_t> samples8() {
    return std::get<std::vector<std::uint8_t>>(samples);
  }
  [[nodiscard]] std::span<const std::uint8_t> samples8() const {
    return std::get<std::vector<std::uint8_t>>(samples);
  }
  [[nodiscard]] std::span<std::uint16_t> samples16() {
    return std::get<std::vector<std::uint16_t>>(samples);
  }
  [[nodiscard]] std::span<const std::uint16_t> samples16() const {
    return std::get<std::vector<std::uint16_t>>(samples);
  }
  [[nodiscard]] std::span<float> samples32f() { return std::get<std::vector<float>>(samples); }
  [[nodiscard]] std::span<const float> samples32f() const {
    return std::get<std::vector<float>>(samples);
  }
};

// Allocates an image of the given size and layout with every sample zero. Callers check the
// decoding limit (limits.hpp) first, so the allocation is bounded.
[[nodiscard]] inline DecodedImage make_decoded_image(std::uint32_t width, std::uint32_t height,
                                                     PixelLayout layout) {
  DecodedImage image;
  image.width = width;
  image.height = height;
  image.layout = layout;
  const std::size_t count = std::size_t{width} * height * channel_count(layout);
  switch (bytes_per_sample(layout)) {
    case 1:
      image.samples = std::vector<std::uint8_t>(count);
      break;
    case 2:
      image.samples = std::vector<std::uint16_t>(count);
      break;
    default:
      image.samples = std::vector<float>(count);
      break;
  }
  return image;
}

}  // namespace halvo::image_io
