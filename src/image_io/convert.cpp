/*
 * Converts decoded samples of 8, 16 or 32 bits to 8-bit gray or RGB. Each public function picks a
 * per-pixel or per-sample conversion from the image's layout and hands it to a template that walks
 * the interleaved samples. Both routes share the same reductions to a byte, so rounding and
 * clamping agree between gray and RGB output.
 */
#include "image_io/convert.hpp"

#include <cmath>

namespace halvo::image_io {

namespace {

// BT.709 luma weights scaled to integers, and their sum.
constexpr std::uint32_t red_weight = 2126;
constexpr std::uint32_t green_weight = 7152;
constexpr std::uint32_t blue_weight = 722;
constexpr std::uint32_t weight_sum = 10000;

// 65535 / 255: one 8-bit step in 16-bit samples; adding half of it first rounds to nearest.
constexpr std::uint32_t sixteen_to_eight_divisor = 257;
constexpr std::uint32_t sixteen_to_eight_bias = 128;

// The bias makes 128 give 0 and 129 give 1, while 65535 gives exactly 255. The parameter is 32
// bits wide, so adding the bias to a 16-bit sample cannot wrap.
std::uint8_t reduce16(std::uint32_t value) {
  return static_cast<std::uint8_t>((value + sixteen_to_eight_bias) / sixteen_to_eight_divisor);
}

// Even three 16-bit samples of 65535 sum to 655350000, which fits in 32 bits. Because the weights
// add up to weight_sum, the result never exceeds the largest input; pure 8-bit red gives 542130 /
// 10000 = 54.
std::uint32_t integer_luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return (red_weight * r + green_weight * g + blue_weight * b) / weight_sum;
}

// Clamps to [0, 1], then scales in single precision and rounds half away from zero.
std::uint8_t float_to_byte(float value) {
  // NaN needs its own test: it compares false with both bounds, and converting it to an integer
  // would be undefined.
  if (std::isnan(value) || value < 0.0F) {
    return 0;
  }
  if (value > 1.0F) {
    return 255;
  }
  return static_cast<std::uint8_t>(std::round(value * 255.0F));
}

std::uint8_t float_luma(float r, float g, float b) {
  // The weighted sum is formed in double and narrowed to float once, before the clamp and scaling.
  const double luma = (double{red_weight} * r + double{green_weight} * g + double{blue_weight} * b) /
                      double{weight_sum};
  return float_to_byte(static_cast<float>(luma));
}

// Passes to_gray a pointer to each pixel's first sample, so the callback may read only as many
// samples as the layout has channels. channels must not be zero; an empty span gives an empty
// result.
template <class Sample, class PixelToGray>
std::vector<std::uint8_t> map_pixels(std::span<const Sample> samples, std::size_t channels,
                                     PixelToGray to_gray) {
  const std::size_t pixels = samples.size() / channels;
  std::vector<std::uint8_t> gray(pixels);
  for (std::size_t i = 0; i < pixels; ++i) {
    gray[i] = to_gray(&samples[i * channels]);
  }
  return gray;
}

// Unlike map_pixels, this converts sample by sample. A fourth channel is stepped over by the
// stride and never read.
template <class Sample, class SampleToByte>
std::vector<std::uint8_t> map_to_rgb(std::span<const Sample> samples, std::size_t channels,
                                     SampleToByte to_byte) {
  const std::size_t pixels = samples.size() / channels;
  std::vector<std::uint8_t> rgb(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    const Sample* pixel = &samples[i * channels];
    for (std::size_t c = 0; c < 3; ++c) {
      // Gray layouts (one or two channels) repeat their first sample.
      rgb[i * 3 + c] = to_byte(pixel[channels >= 3 ? c : 0]);
    }
  }
  return rgb;
}

}  // namespace

std::vector<std::uint8_t> convert_to_gray(const DecodedImage& image) {
  const std::size_t channels = channel_count(image.layout);
  switch (image.layout) {
    case PixelLayout::gray8:
    case PixelLayout::gray_alpha8:
      return map_pixels(image.samples8(), channels, [](const std::uint8_t* p) { return p[0]; });
    case PixelLayout::rgb8:
    case PixelLayout::rgba8:
      return map_pixels(image.samples8(), channels, [](const std::uint8_t* p) {
        return static_cast<std::uint8_t>(integer_luma(p[0], p[1], p[2]));
      });
    case PixelLayout::gray16:
    case PixelLayout::gray_alpha16:
      return map_pixels(image.samples16(), channels,
                        [](const std::uint16_t* p) { return reduce16(p[0]); });
    case PixelLayout::rgb16:
    case PixelLayout::rgba16:
      return map_pixels(image.samples16(), channels, [](const std::uint16_t* p) {
        // Luma is taken at full 16-bit depth and reduced afterwards, so the channels are not
        // rounded to bytes before they are weighted.
        return reduce16(integer_luma(p[0], p[1], p[2]));
      });
    case PixelLayout::rgb32f:
    case PixelLayout::rgba32f:
      return map_pixels(image.samples32f(), channels,
                        [](const float* p) { return float_luma(p[0], p[1], p[2]); });
  }
  return {};
}

std::vector<std::uint8_t> convert_to_rgb(const DecodedImage& image) {
  const std::size_t channels = channel_count(image.layout);
  // Sample size alone selects the conversion here, since map_to_rgb handles gray against colour
  // through the channel count. Any size other than 1 or 2 is read as float.
  switch (bytes_per_sample(image.layout)) {
    case 1:
      return map_to_rgb(image.samples8(), channels, [](std::uint8_t v) { return v; });
    case 2:
      return map_to_rgb(image.samples16(), channels, [](std::uint16_t v) { return reduce16(v); });
    default:
      return map_to_rgb(image.samples32f(), channels, float_to_byte);
  }
}

}  // namespace halvo::image_io
