// The single-precision correlation against the double-precision one, value by value: every value
// must lie within the table's error bound. The masks are the ones that stress a transform most:
// every pixel set (the largest values and the largest bound), half of them at random, a
// checkerboard (all of the spectrum at its highest frequencies), and tissue-like blobs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "alignment/bit_plane.hpp"
#include "alignment/fft_correlation.hpp"

namespace halvo::alignment {
namespace {

using PixelRule = std::function<bool(std::uint32_t row, std::uint32_t col)>;

BitPlane mask_of(std::uint32_t width, std::uint32_t height, const PixelRule& is_set) {
  std::vector<std::uint8_t> plane(std::size_t{width} * height);
  for (std::uint32_t r = 0; r < height; ++r) {
    for (std::uint32_t c = 0; c < width; ++c) {
      plane[std::size_t{r} * width + c] = is_set(r, c) ? 0 : 255;
    }
  }
  return select_pixels(plane, width, height, 128, true);
}

PixelRule random_half(std::uint32_t seed) {
  auto random = std::make_shared<std::mt19937>(seed);
  return [random](std::uint32_t, std::uint32_t) { return ((*random)() & 1U) != 0; };
}

// An ellipse with a ragged rim, like a tissue section's outline.
PixelRule blob(double centre_row, double centre_col, double radius) {
  return [=](std::uint32_t r, std::uint32_t c) {
    const double dy = (r - centre_row) / radius;
    const double dx = (c - centre_col) / (1.3 * radius);
    return dy * dy + dx * dx < 1.0 + 0.08 * std::sin(0.05 * r + 0.03 * c);
  };
}

struct BoundCase {
  std::string name;
  std::uint32_t width;
  std::uint32_t height;
  PixelRule fixed;
  PixelRule moving;
  std::uint32_t lags;
  // Transform sizes; their factors choose FFTW's codelets (radix 2, 3, 5 and 7 among them).
  std::uint32_t transform_rows;
  std::uint32_t transform_cols;
};

TEST(SinglePrecisionCorrelation, EveryValueLiesWithinTheBound) {
  const auto all = [](std::uint32_t, std::uint32_t) { return true; };
  const auto checker = [](std::uint32_t r, std::uint32_t c) { return (r + c) % 2 == 0; };
  const std::vector<BoundCase> cases = {
      {"every pixel set", 1400, 1300, all, all, 160, 1470, 1568},
      {"random halves", 1500, 1500, random_half(1), random_half(2), 300, 1800, 1890},
      {"checkerboards", 1024, 1000, checker, checker, 120, 1134, 1260},
      {"blobs, one shifted", 2000, 2000, blob(1000, 1000, 700), blob(1040, 960, 690), 700, 2800,
       2744},
      {"blob against every pixel", 1700, 1100, blob(550, 850, 400), all, 400, 1500, 2100},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    const BitPlane fixed = mask_of(c.width, c.height, c.fixed);
    const BitPlane moving = mask_of(c.width, c.height, c.moving);
    ASSERT_GE(c.transform_rows, c.height + c.lags);
    ASSERT_GE(c.transform_cols, c.width + c.lags);
    MaskCorrelation exact(fixed, c.transform_rows, c.transform_cols,
                          TransformPrecision::double_precision);
    MaskCorrelation single(fixed, c.transform_rows, c.transform_cols,
                           TransformPrecision::single_precision);
    const LagTable expected = exact.correlate(moving, c.lags, c.lags);
    const LagTable table = single.correlate(moving, c.lags, c.lags);
    ASSERT_LE(expected.max_residue, 0.25);
    EXPECT_EQ(expected.error_bound, 0U);
    ASSERT_GT(table.error_bound, 0U);
    ASSERT_EQ(table.values.size(), expected.values.size());
    std::uint32_t worst = 0;
    for (std::size_t i = 0; i < table.values.size(); ++i) {
      const std::uint32_t a = table.values[i];
      const std::uint32_t b = expected.values[i];
      worst = std::max(worst, a > b ? a - b : b - a);
    }
    EXPECT_LE(worst, table.error_bound);
    std::cout << c.name << ": largest error " << worst << " counts, bound " << table.error_bound
              << "\n";
  }
}

TEST(SinglePrecisionCorrelation, TheBoundGrowsWithTheMasksAndTheTransform) {
  // √(|F| |M|) scales the bound; more transform levels raise it.
  const double small = single_precision_error_bound(1000, 1000, 250'000, 250'000);
  EXPECT_NEAR(single_precision_error_bound(1000, 1000, 1'000'000, 1'000'000) / small, 4.0, 1e-9);
  EXPECT_NEAR(single_precision_error_bound(1000, 1000, 1'000'000, 62'500) / small, 1.0, 1e-9);
  EXPECT_GT(single_precision_error_bound(5760, 5760, 250'000, 250'000), small);
  EXPECT_EQ(single_precision_error_bound(1000, 1000, 0, 250'000), 0.0);
}

}  // namespace
}  // namespace halvo::alignment
