/*
 * Checks how a gray plane is split into dark and bright: pixels are counted per threshold, the
 * counts become changes of the histogram's slope, and a threshold is picked from those changes.
 * The dark ratio is then the share of pixels at or below that threshold. Most tests go through the
 * whole analysis by way of small helpers, while a few call single stages to pin down one step. The
 * value 242 is the answer whenever no level is found.
 */
#include "reference_analysis/adaptive_threshold.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace halvo::reference_analysis {
namespace {

// A plane holding `count` pixels of each listed value.
std::vector<std::uint8_t> plane_of(std::initializer_list<std::pair<int, int>> value_counts) {
  std::vector<std::uint8_t> plane;
  for (const auto& [value, count] : value_counts) {
    plane.insert(plane.end(), static_cast<std::size_t>(count), static_cast<std::uint8_t>(value));
  }
  return plane;
}

// The analysis as the run makes it, of the plane as one row.
ReferenceAnalysis analysis_of(const std::vector<std::uint8_t>& plane) {
  // The threshold and the ratio depend on the pixel values and their number, so one row serves as
  // well as any shape. An empty plane becomes 0 × 1.
  return analyse_reference(plane, static_cast<std::uint32_t>(plane.size()), 1);
}

std::uint8_t threshold_of(const std::vector<std::uint8_t>& plane) {
  return analysis_of(plane).adaptive_threshold;
}

float ratio_of(const std::vector<std::uint8_t>& plane) { return analysis_of(plane).dark_ratio; }

TEST(ThresholdCounts, CountValuesAtLeastEachThreshold) {
  // The entry at index i belongs to threshold i + 1. Of the 15 pixels, 13 are at least 1 and 12
  // are at least 2.
  const auto counts = count_per_threshold(plane_of({{0, 2}, {1, 1}, {243, 4}, {244, 8}}));
  EXPECT_EQ(counts[0], 13);    // t = 1: all but the two zeros
  EXPECT_EQ(counts[1], 12);    // t = 2
  EXPECT_EQ(counts[242], 12);  // t = 243: values 243 and 244
}

TEST(AdaptiveThreshold, ExamplesOfTheHistogramRule) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> plane;
    int threshold;
    float dark_ratio;
  };
  // In "uniform 100" the histogram falls from 100 to 101 and is flat from 101 to 102, which gives
  // 102. In the window 6 case it falls six times from 50 to 56 and stops falling at 57; that
  // longer fall wins over the one after 200. The dark pixels there are the 53 with values up to
  // 57, out of 93. A pixel equal to the threshold counts as dark, as uniform 242 shows.
  const Case cases[] = {
      {"uniform 100 gives 102", plane_of({{100, 9}}), 102, 1.0F},
      {"uniform 2 gives 4", plane_of({{2, 9}}), 4, 1.0F},
      {"uniform 240 gives 242", plane_of({{240, 9}}), 242, 1.0F},
      {"uniform 241 gives 241", plane_of({{241, 9}}), 241, 1.0F},
      {"uniform 0 gives 242", plane_of({{0, 9}}), 242, 1.0F},
      {"uniform 1 gives 242", plane_of({{1, 9}}), 242, 1.0F},
      {"uniform 242 gives 242", plane_of({{242, 9}}), 242, 1.0F},
      {"uniform 243 gives 242", plane_of({{243, 9}}), 242, 0.0F},
      {"uniform 255 gives 242", plane_of({{255, 9}}), 242, 0.0F},
      {"window 6 beats a brighter window-1 level",
       plane_of(
           {{50, 10}, {51, 9}, {52, 8}, {53, 7}, {54, 6}, {55, 5}, {56, 4}, {57, 4}, {200, 40}}),
       57, 53.0F / 93.0F},
      {"found only with window 3", plane_of({{50, 4}, {51, 3}, {52, 2}, {53, 1}, {54, 1}}), 54,
       1.0F},
      {"two clusters", plane_of({{30, 20}, {220, 20}}), 222, 1.0F},
      {"only levels without influence", plane_of({{0, 3}, {1, 3}, {243, 2}, {255, 4}}), 242, 0.5F},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(threshold_of(test.plane), test.threshold);
    EXPECT_EQ(ratio_of(test.plane), test.dark_ratio);
  }
}

TEST(AdaptiveThreshold, StrictlyFallingHistogramGives242) {
  // hist[v] = 300 − v for v = 2 … 242: every slope change is −1, so no window finds a level.
  std::vector<std::uint8_t> plane;
  for (int value = 2; value <= 242; ++value) {
    plane.insert(plane.end(), static_cast<std::size_t>(300 - value),
                 static_cast<std::uint8_t>(value));
  }
  // The loop proves the premise before the result is tested: a single change of zero or more would
  // end the fall and could yield a level.
  const SlopeChanges changes = compute_slope_changes(count_per_threshold(plane));
  for (const std::int32_t change : changes) {
    ASSERT_LT(change, 0);
  }
  EXPECT_EQ(find_adaptive_threshold(changes), 242);
}

TEST(DarkRatio, ImageWithoutPixelsIsNotANumber) {
  const std::vector<std::uint8_t> empty;
  EXPECT_EQ(threshold_of(empty), 242);
  // With a width of 0 there are no pixels, and 0 / 0 in floating point is NaN.
  EXPECT_TRUE(std::isnan(compute_dark_ratio(empty, 242, 0, 5)));
}

TEST(DarkRatio, DividesInSinglePrecisionAfterRoundingBothCounts) {
  // 16,777,217 dark pixels of 16,777,219 round to 16,777,216 and 16,777,220 as floats.
  std::vector<std::uint8_t> plane(16'777'219, 10);
  // The two bright pixels separate the dark count from the total. Dividing the exact counts would
  // give about 1 − 2/16777219, while the rounded ones give 1 − 4/16777220, and a float can tell
  // these apart.
  plane[0] = 250;
  plane[1] = 250;
  EXPECT_EQ(compute_dark_ratio(plane, 100, 16'777'219, 1), 16'777'216.0F / 16'777'220.0F);
}

}  // namespace
}  // namespace halvo::reference_analysis
