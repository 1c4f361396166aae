/*
 * Checks conversion of decoded images to 8-bit gray and RGB planes, layout by layout. Small
 * helpers turn a list of samples into a one-row image, and each image is put through both
 * conversions, since gray is computed from the original samples and not from the reduced RGB. The
 * expected bytes pin down the rounding, which differs by sample type: 8-bit luma is truncated,
 * while float results are rounded.
 */
#include "image_io/convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvo::image_io {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A one-row image of the given samples (8-bit, 16-bit or float, as the layout wants).
template <class Sample>
DecodedImage one_row(PixelLayout layout, std::vector<Sample> samples) {
  DecodedImage image;
  // The width follows from the sample count, so it must be computed before the samples are moved
  // away. The division drops a remainder; a list should hold whole pixels.
  image.width = static_cast<std::uint32_t>(samples.size() / channel_count(layout));
  image.height = 1;
  image.layout = layout;
  image.samples = std::move(samples);
  return image;
}

DecodedImage image8(PixelLayout layout, std::vector<std::uint8_t> samples) {
  return one_row(layout, std::move(samples));
}

DecodedImage image16(PixelLayout layout, std::vector<std::uint16_t> samples) {
  return one_row(layout, std::move(samples));
}

DecodedImage image32f(PixelLayout layout, std::vector<float> samples) {
  return one_row(layout, std::move(samples));
}

struct ConversionCase {
  const char* name;
  DecodedImage image;
  // Truncation shows in the rgba8 case: (2126·1 + 7152·2 + 722·3) / 10000 = 1.86 → 1, where
  // rounding would give 2.
  Bytes gray;
  // Each channel is reduced on its own: in the rgb16 case (1000 + 128) / 257 = 4, (2000 + 128) /
  // 257 = 8 and (3000 + 128) / 257 = 12.
  Bytes rgb;
};

TEST(Conversions, EveryLayoutToGrayAndRgb) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  const ConversionCase cases[] = {
      {"gray8", image8(PixelLayout::gray8, {0, 7, 255}), {0, 7, 255},
       {0, 0, 0, 7, 7, 7, 255, 255, 255}},
      {"gray_alpha8 drops alpha", image8(PixelLayout::gray_alpha8, {9, 0, 200, 255}), {9, 200},
       {9, 9, 9, 200, 200, 200}},
      // (2126·10 + 7152·20 + 722·30) / 10000 = 18.55 → 18; white stays 255.
      {"rgb8 BT.709 truncated", image8(PixelLayout::rgb8, {10, 20, 30, 255, 255, 255, 255, 0, 0}),
       {18, 255, 54},
       {10, 20, 30, 255, 255, 255, 255, 0, 0}},
      {"rgba8 drops alpha", image8(PixelLayout::rgba8, {0, 0, 0, 0, 1, 2, 3, 255}), {0, 1},
       {0, 0, 0, 1, 2, 3}},
      // (v + 128) / 257: 128 → 0, 129 → 1, 65535 → 255.
      {"gray16", image16(PixelLayout::gray16, {0, 128, 129, 65535}), {0, 0, 1, 255},
       {0, 0, 0, 0, 0, 0, 1, 1, 1, 255, 255, 255}},
      {"gray_alpha16", image16(PixelLayout::gray_alpha16, {32896, 1}), {128}, {128, 128, 128}},
      // 16-bit luma first: (2126·1000 + 7152·2000 + 722·3000) / 10000 = 1769 → (1769+128)/257 = 7.
      {"rgb16 luma then reduce", image16(PixelLayout::rgb16, {1000, 2000, 3000}), {7}, {4, 8, 12}},
      {"rgba16", image16(PixelLayout::rgba16, {65535, 65535, 65535, 0}), {255}, {255, 255, 255}},
      // 0.5 · 255 = 127.5 → 128 (half away from zero); below 0 → 0; above 1 → 255; NaN → 0.
      {"rgb32f clamps and rounds",
       image32f(PixelLayout::rgb32f, {0.5F, 0.5F, 0.5F, -1.0F, -1.0F, -1.0F, 2.0F, 2.0F, 2.0F,
                                      nan, nan, nan}),
       {128, 0, 255, 0},
       {128, 128, 128, 0, 0, 0, 255, 255, 255, 0, 0, 0}},
      {"rgba32f drops alpha", image32f(PixelLayout::rgba32f, {1.0F, 0.0F, 0.0F, 0.0F}), {54},
       {255, 0, 0}},
  };
  for (const ConversionCase& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(convert_to_gray(test.image), test.gray);
    EXPECT_EQ(convert_to_rgb(test.image), test.rgb);
  }
}

TEST(Conversions, FloatLumaRoundsInSinglePrecision) {
  // Luma 0.2 in single precision times 255 is 51.000004 in float: rounds to 51.
  const DecodedImage image = image32f(PixelLayout::rgb32f, {0.2F, 0.2F, 0.2F});
  EXPECT_EQ(convert_to_gray(image), Bytes{51});
  // A colour luma just above one half: 0.5 · (2126 + 7152) / 10000 + ... stays within [0, 1].
  const DecodedImage mixed = image32f(PixelLayout::rgb32f, {1.0F, 0.5F, 0.0F});
  // The sum is 5702 / 10000 = 0.5702, narrowed to float before scaling; times 255 that is 145.4,
  // so 145 is expected.
  const float luma = static_cast<float>((2126.0 * 1.0 + 7152.0 * 0.5 + 722.0 * 0.0) / 10000.0);
  EXPECT_EQ(convert_to_gray(mixed), Bytes{static_cast<std::uint8_t>(std::round(luma * 255.0F))});
}

TEST(Conversions, ImageWithoutPixelsGivesEmptyPlanes) {
  // Seven rows of no columns: a height alone must not produce samples.
  const DecodedImage empty = make_decoded_image(0, 7, PixelLayout::rgba16);
  EXPECT_TRUE(convert_to_gray(empty).empty());
  EXPECT_TRUE(convert_to_rgb(empty).empty());
}

}  // namespace
}  // namespace halvo::image_io
