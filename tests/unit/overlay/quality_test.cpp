// The alignment quality: correlation over the landed window only, and its share of the frame.
#include "overlay/quality.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace halvo::overlay {
namespace {

constexpr std::uint32_t width = 40;
constexpr std::uint32_t height = 30;

// Tissue-like plane: random gray values, seeded.
std::vector<std::uint8_t> texture(std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> plane(std::size_t{width} * height);
  for (std::uint8_t& value : plane) {
    value = static_cast<std::uint8_t>(40 + random() % 180);
  }
  return plane;
}

geometry::LandedWindow window(std::uint32_t rows, std::uint32_t cols) {
  geometry::LandedWindow landed;
  landed.row_end = rows;
  landed.col_end = cols;
  return landed;
}

TEST(AlignmentQuality, IdenticalPlanesCorrelateFullyOverTheWholeFrame) {
  const auto plane = texture(1);
  const AlignmentQuality quality = measure_alignment(plane, plane, width, height,
                                                     window(height, width));
  ASSERT_TRUE(quality.correlation);
  EXPECT_NEAR(*quality.correlation, 1.0, 1e-12);
  EXPECT_DOUBLE_EQ(quality.overlap_share, 1.0);
}

TEST(AlignmentQuality, UnrelatedAndInvertedPlanes) {
  const auto reference = texture(1);
  const AlignmentQuality unrelated =
      measure_alignment(reference, texture(2), width, height, window(height, width));
  ASSERT_TRUE(unrelated.correlation);
  EXPECT_LT(std::abs(*unrelated.correlation), 0.1);

  std::vector<std::uint8_t> inverted(reference);
  for (std::uint8_t& value : inverted) {
    value = static_cast<std::uint8_t>(255 - value);
  }
  const AlignmentQuality opposite =
      measure_alignment(reference, inverted, width, height, window(height, width));
  ASSERT_TRUE(opposite.correlation);
  EXPECT_NEAR(*opposite.correlation, -1.0, 1e-12);
}

TEST(AlignmentQuality, WhitePaddingOutsideTheWindowDoesNotCount) {
  // The aligned image agrees with the reference in its window (the top-left 20 × 10) and is
  // white padding elsewhere; a reference that is white there would agree with the padding, one
  // with texture there would disagree: neither changes the measure.
  auto reference = texture(3);
  std::vector<std::uint8_t> aligned(reference.size(), 255);
  for (std::uint32_t r = 0; r < 10; ++r) {
    for (std::uint32_t c = 0; c < 20; ++c) {
      aligned[r * width + c] = reference[r * width + c];
    }
  }
  const AlignmentQuality quality =
      measure_alignment(reference, aligned, width, height, window(10, 20));
  ASSERT_TRUE(quality.correlation);
  EXPECT_NEAR(*quality.correlation, 1.0, 1e-12);
  EXPECT_DOUBLE_EQ(quality.overlap_share, 200.0 / (width * height));

  // Measured over the whole frame, the padding would drag the same alignment down.
  const AlignmentQuality whole_frame =
      measure_alignment(reference, aligned, width, height, window(height, width));
  ASSERT_TRUE(whole_frame.correlation);
  EXPECT_LT(*whole_frame.correlation, 0.9);
}

TEST(AlignmentQuality, UndefinedWithoutOverlapOrWithAUniformPlane) {
  const auto reference = texture(4);
  const std::vector<std::uint8_t> blank(reference.size(), 242);
  const AlignmentQuality uniform =
      measure_alignment(reference, blank, width, height, window(height, width));
  EXPECT_FALSE(uniform.correlation);
  EXPECT_DOUBLE_EQ(uniform.overlap_share, 1.0);

  const AlignmentQuality empty = measure_alignment(reference, reference, width, height, {});
  EXPECT_FALSE(empty.correlation);
  EXPECT_DOUBLE_EQ(empty.overlap_share, 0.0);
}

}  // namespace
}  // namespace halvo::overlay
