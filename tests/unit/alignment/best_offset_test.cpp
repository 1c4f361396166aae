// The correlation search against the exhaustive pixel-by-pixel search, offset by offset.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <random>
#include <span>
#include <string>

#include "alignment/best_offset.hpp"
#include "alignment/fit_to_frame.hpp"
#include "geometry/enlarge_steps.hpp"
#include "oracles/canvas.hpp"
#include "oracles/direct_search.hpp"

namespace halvo::alignment {
namespace {

using geometry::last_enlarge_step;
using geometry::margin_per_step;
using geometry::step_geometry;
using geometry::StepGeometry;
using oracles::build_luma_canvas;
using oracles::count_matches;
using oracles::search_best_offset;

constexpr float bright_ratio = 0.25F;
constexpr float dark_ratio = 0.75F;
const float nan_ratio = std::numeric_limits<float>::quiet_NaN();

struct Pair {
  std::string name;
  std::uint32_t fix_width = 0;
  std::uint32_t fix_height = 0;
  std::vector<std::uint8_t> fix_luma;
  std::vector<std::uint8_t> fitted_luma;  // fix_width × fix_height
  std::uint8_t threshold = 128;
  float dark_ratio = 1.0F;
};

// The search in one precision, kept across the steps of one pair.
struct SearchUnderTest {
  PrecisionPolicy policy;
  ReferenceCorrelator correlator;
  MovingPlane moving;
  MovingPlane moving_for_counts;

  SearchUnderTest(const Pair& pair, PrecisionPolicy policy_)
      : policy(policy_),
        correlator(pair.fix_luma, pair.fix_width, pair.fix_height, pair.threshold, pair.dark_ratio,
                   policy),
        moving(prepare_moving_plane(correlator, pair.fitted_luma)),
        moving_for_counts(prepare_moving_plane(correlator, pair.fitted_luma)) {}

  [[nodiscard]] bool single() const { return policy == PrecisionPolicy::single_precision; }
  [[nodiscard]] std::string name() const {
    return single() ? "single precision" : "double precision";
  }
};

void expect_exact_from_any_table_within_bound(SearchUnderTest& single, const MovingPlane& exact,
                                              std::span<const std::uint8_t> fitted_luma,
                                              std::uint32_t k, const OffsetSearchResult& expected);

// Compares every offset's count of steps 1 to `last_step` and the chosen offset with the
// exhaustive search on the step's luma canvas, in both precisions. A double-precision table must
// give every count exactly; a single-precision one within its error bound, and the chosen offset
// must come from it (no retreat to double precision on planes this small).
void expect_same_as_exhaustive(const Pair& pair, std::uint32_t last_step) {
  SCOPED_TRACE(pair.name);
  std::vector<SearchUnderTest> searches;
  searches.emplace_back(pair, PrecisionPolicy::double_precision);
  searches.emplace_back(pair, PrecisionPolicy::single_precision);
  const MatchMode mode = match_mode_for(pair.dark_ratio);
  for (std::uint32_t k = 1; k <= last_step; ++k) {
    SCOPED_TRACE("step " + std::to_string(k));
    const StepGeometry g = step_geometry(pair.fix_width, pair.fix_height, k);
    const std::vector<std::uint8_t> canvas =
        build_luma_canvas(pair.fitted_luma, pair.fix_width, pair.fix_height, k);
    std::vector<std::uint32_t> direct;
    direct.reserve(std::size_t{g.offset_span} * g.offset_span);
    for (std::uint32_t row_offset = 0; row_offset < g.offset_span; ++row_offset) {
      for (std::uint32_t column_offset = 0; column_offset < g.offset_span; ++column_offset) {
        direct.push_back(count_matches(canvas, g.canvas_width, row_offset, column_offset,
                                       pair.fix_luma, pair.fix_width, pair.fix_height,
                                       pair.threshold, mode));
      }
    }
    const OffsetSearchResult expected =
        search_best_offset(canvas, g.canvas_width, k, pair.fix_luma, pair.fix_width,
                           pair.fix_height, pair.threshold, pair.dark_ratio);
    for (SearchUnderTest& search : searches) {
      SCOPED_TRACE(search.name());
      const std::vector<std::uint32_t> counts =
          correlated_step_counts(search.correlator, search.moving_for_counts, k);
      ASSERT_EQ(counts.size(), direct.size());
      const std::uint32_t allowed =
          search.single() ? search.moving_for_counts.table.error_bound : 0;
      for (std::size_t index = 0; index < counts.size(); ++index) {
        const std::uint32_t count = counts[index];
        ASSERT_LE(std::max(count, direct[index]) - std::min(count, direct[index]), allowed)
            << "row_offset " << index / g.offset_span << " column_offset " << index % g.offset_span;
      }
      EXPECT_EQ(find_best_offset(search.correlator, search.moving, k), expected);
      EXPECT_EQ(search_best_offset_on_masks(search.correlator, search.moving, k), expected);
      if (search.single() && search.moving.mask.set_count != 0 &&
          search.correlator.fixed_mask().set_count != 0) {
        EXPECT_NE(search.moving.table.error_bound, 0U) << "the single-precision table was given up";
        // The double-precision search ran first: its table for this step is exact.
        expect_exact_from_any_table_within_bound(search, searches.front().moving_for_counts,
                                                 pair.fitted_luma, k, expected);
      }
    }
  }
}

// On planes this small a single-precision table is all but exact, so the selection among the
// offsets that may be the best is tested on tables made as bad as a bound allows: the exact table
// (double precision) with every value moved by up to the bound, at random, or to the extremes
// against the answer (its count down by the whole bound, every other count up by it, so that a
// later offset of the same count ends exactly at the answer's upper end). The answer must not
// change.
void expect_exact_from_any_table_within_bound(SearchUnderTest& single, const MovingPlane& exact,
                                              std::span<const std::uint8_t> fitted_luma,
                                              std::uint32_t k, const OffsetSearchResult& expected) {
  constexpr std::uint32_t bound = 3;
  const StepGeometry g =
      step_geometry(single.correlator.fix_width(), single.correlator.fix_height(), k);
  const std::int64_t best_dy = std::int64_t{expected.row_offset} - g.margin;
  const std::int64_t best_dx = std::int64_t{expected.column_offset} - g.margin;
  // Moving an overlap up lowers the count where white is counted, raises it elsewhere.
  const int against = single.correlator.white_counted() ? 1 : -1;
  std::mt19937 random(k);
  std::uniform_int_distribution<int> move(-static_cast<int>(bound), static_cast<int>(bound));
  for (const bool extremes : {false, true}) {
    MovingPlane moving = prepare_moving_plane(single.correlator, fitted_luma);
    moving.table = exact.table;
    moving.table_range = exact.table_range;
    moving.table.max_residue = 0.0;
    moving.table.error_bound = bound;
    const LagTable& table = exact.table;
    std::size_t index = 0;
    for (std::int64_t dy = -std::int64_t{table.lag_rows}; dy <= table.lag_rows; ++dy) {
      for (std::int64_t dx = -std::int64_t{table.lag_cols}; dx <= table.lag_cols; ++dx) {
        const int step = !extremes                        ? move(random)
                         : dy == best_dy && dx == best_dx ? against * static_cast<int>(bound)
                                                          : -against * static_cast<int>(bound);
        std::uint32_t& value = moving.table.values[index++];
        value = static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t{value} + step, 0));
      }
    }
    EXPECT_EQ(find_best_offset(single.correlator, moving, k), expected)
        << (extremes ? "values moved to the extremes" : "values moved at random");
    EXPECT_EQ(moving.table.error_bound, bound) << "the bounded table was given up";
  }
}

std::vector<std::uint8_t> random_plane(std::mt19937& random, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t levels) {
  std::vector<std::uint8_t> plane(std::size_t{width} * height);
  std::uniform_int_distribution<std::uint32_t> value(0, levels - 1);
  for (std::uint8_t& byte : plane) {
    byte = static_cast<std::uint8_t>(value(random) * 255 / (levels - 1));
  }
  return plane;
}

TEST(FindBestOffset, RandomPairsMatchTheExhaustiveSearch) {
  std::mt19937 random(20240611);
  const float ratios[] = {bright_ratio, dark_ratio, nan_ratio, 0.5F};
  for (int round = 0; round < 24; ++round) {
    std::uniform_int_distribution<std::uint32_t> extent(1, 14);
    Pair pair;
    pair.fix_width = extent(random);
    pair.fix_height = extent(random);
    // The moving image may be smaller, larger or as large as the frame on each axis.
    const std::uint32_t w = extent(random) + (round % 3 == 0 ? pair.fix_width : 0);
    const std::uint32_t h = round % 4 == 1 ? pair.fix_height : extent(random);
    // Few gray levels make ties common; thresholds cover the whole byte range.
    const std::uint32_t levels = round % 2 == 0 ? 3 : 256;
    pair.fix_luma = random_plane(random, pair.fix_width, pair.fix_height, levels);
    pair.fitted_luma =
        fit_to_frame(random_plane(random, w, h, levels), w, h, pair.fix_width, pair.fix_height);
    pair.threshold = static_cast<std::uint8_t>(random() % 256);
    pair.dark_ratio = ratios[round % 4];
    pair.name = "round " + std::to_string(round) + ": " + std::to_string(pair.fix_width) + "x" +
                std::to_string(pair.fix_height) + " from " + std::to_string(w) + "x" +
                std::to_string(h) + ", t " + std::to_string(pair.threshold);
    expect_same_as_exhaustive(pair, round < 4 ? 2 : 1);
  }
}

// A plane wider or taller than the step's range exercises lags that the table must not take
// from the wrap-around of the circular correlation.
TEST(FindBestOffset, PlanesBeyondTheStepRange) {
  std::mt19937 random(99);
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{130, 3}, {2, 115}};
  for (const auto& [width, height] : sizes) {
    for (const float ratio : {bright_ratio, dark_ratio}) {
      Pair pair;
      pair.name = std::to_string(width) + "x" + std::to_string(height);
      pair.fix_width = width;
      pair.fix_height = height;
      pair.fix_luma = random_plane(random, width, height, 256);
      pair.fitted_luma = random_plane(random, width, height, 256);
      pair.threshold = 120;
      pair.dark_ratio = ratio;
      expect_same_as_exhaustive(pair, 2);
    }
  }
}

TEST(FindBestOffset, StructuredPlanes) {
  std::mt19937 random(5);
  const std::vector<std::uint8_t> noise = random_plane(random, 9, 7, 256);
  const std::vector<std::uint8_t> white(63, 255);
  const std::vector<std::uint8_t> black(63, 0);
  std::vector<std::uint8_t> checker(63);
  for (std::size_t i = 0; i < checker.size(); ++i) {
    checker[i] = (i / 9 + i % 9) % 2 == 0 ? 0 : 255;
  }
  const std::vector<Pair> pairs = {
      {"all white moving, Dark", 9, 7, noise, white, 128, dark_ratio},
      {"all white moving, Bright", 9, 7, noise, white, 128, bright_ratio},
      {"all dark moving, Dark", 9, 7, noise, black, 128, dark_ratio},
      {"all dark moving, Bright", 9, 7, noise, black, 128, bright_ratio},
      {"all dark reference and moving, Dark", 9, 7, black, black, 128, 1.0F},
      {"all white reference, Bright", 9, 7, white, noise, 128, 0.0F},
      {"checkerboards tie everywhere, Dark", 9, 7, checker, checker, 128, dark_ratio},
      {"checkerboards tie everywhere, Bright", 9, 7, checker, checker, 128, bright_ratio},
      {"identical, Dark", 9, 7, noise, noise, 128, dark_ratio},
      {"1 x 1 dark on dark", 1, 1, {0}, {0}, 50, 1.0F},
      {"1 x 1 dark on bright, Bright", 1, 1, {200}, {0}, 50, 0.0F},
      {"1 x 1 white threshold 255, Dark", 1, 1, {255}, {255}, 255, 1.0F},
      {"no columns", 0, 5, {}, {}, 242, nan_ratio},
      {"no rows", 4, 0, {}, {}, 242, nan_ratio},
  };
  for (const Pair& pair : pairs) {
    expect_same_as_exhaustive(pair, 2);
  }
}

// White planes with a few dark blobs: the masks' bounding boxes are small and apart, so most
// displacements are settled by the boxes alone, and the rest count only the rows and words where
// the boxes meet. Widths past 64 pixels put the boxes in different words of a row.
TEST(FindBestOffset, SparseBlobsFarApart) {
  const auto plane_with_blobs = [](std::uint32_t width, std::uint32_t height,
                                   std::initializer_list<std::array<std::uint32_t, 4>> blobs) {
    std::vector<std::uint8_t> plane(std::size_t{width} * height, 255);
    for (const auto& [row, col, rows, cols] : blobs) {
      for (std::uint32_t r = row; r < row + rows; ++r) {
        for (std::uint32_t c = col; c < col + cols; ++c) {
          plane[std::size_t{r} * width + c] = static_cast<std::uint8_t>(20 + (r * 7 + c) % 60);
        }
      }
    }
    return plane;
  };
  const std::uint32_t width = 150;
  const std::uint32_t height = 40;
  const std::vector<std::uint8_t> fix =
      plane_with_blobs(width, height, {{{2, 3, 5, 9}}, {{30, 140, 6, 10}}});
  const std::vector<std::uint8_t> far_corner = plane_with_blobs(width, height, {{{33, 120, 4, 7}}});
  const std::vector<std::uint8_t> middle = plane_with_blobs(width, height, {{{15, 60, 9, 12}}});
  for (const float ratio : {bright_ratio, dark_ratio}) {
    expect_same_as_exhaustive(
        {"blob in the far corner", width, height, fix, far_corner, 100, ratio}, 2);
    expect_same_as_exhaustive({"blob in the middle", width, height, fix, middle, 100, ratio}, 2);
  }
}

TEST(FindBestOffset, LaterStepsReuseOneTableAndStayExact) {
  // A 30 x 20 pair checked at every step up to 4: step 1 has its own table, steps 2 to 4 read
  // the wide one.
  std::mt19937 random(3);
  Pair pair;
  pair.name = "30x20 to step 4";
  pair.fix_width = 30;
  pair.fix_height = 20;
  pair.fix_luma = random_plane(random, 30, 20, 256);
  pair.fitted_luma = random_plane(random, 30, 20, 256);
  pair.threshold = 100;
  pair.dark_ratio = dark_ratio;
  ReferenceCorrelator correlator(pair.fix_luma, 30, 20, pair.threshold, pair.dark_ratio);
  MovingPlane moving = prepare_moving_plane(correlator, pair.fitted_luma);
  for (std::uint32_t k = 1; k <= 4; ++k) {
    const StepGeometry g = step_geometry(30, 20, k);
    const std::vector<std::uint8_t> canvas = build_luma_canvas(pair.fitted_luma, 30, 20, k);
    EXPECT_EQ(find_best_offset(correlator, moving, k),
              search_best_offset(canvas, g.canvas_width, k, pair.fix_luma, 30, 20, pair.threshold,
                                 pair.dark_ratio))
        << "step " << k;
  }
}

// Only one transform of the reference is kept. On a 400 × 400 reference step 1 has a transform of
// its own (500² points against 800² for the widest range); an image that needs step 2 replaces it
// with the wider one, which then answers the next image's step 1. The bit-mask search, itself
// checked against the exhaustive one above, is the reference here.
TEST(FindBestOffset, TheWiderTransformServesTheNextImage) {
  std::mt19937 random(8);
  const std::uint32_t size = 400;
  const std::vector<std::uint8_t> fix = random_plane(random, size, size, 256);
  ReferenceCorrelator correlator(fix, size, size, 120, bright_ratio);
  MovingPlane first = prepare_moving_plane(correlator, random_plane(random, size, size, 256));
  EXPECT_EQ(find_best_offset(correlator, first, 1),
            search_best_offset_on_masks(correlator, first, 1));
  EXPECT_EQ(first.table_range, margin_per_step);  // step 1's own transform
  (void)find_best_offset(correlator, first, 2);
  MovingPlane next = prepare_moving_plane(correlator, random_plane(random, size, size, 256));
  EXPECT_EQ(find_best_offset(correlator, next, 1),
            search_best_offset_on_masks(correlator, next, 1));
  EXPECT_EQ(next.table_range, margin_per_step * last_enlarge_step);  // the whole range at once
}

// A tissue-like section and the same section shifted, large enough for transforms of millions of
// points, where a single-precision table's bound is hundreds of counts: every step of both modes
// must give what double precision gives. The far shift leaves the best offset of the early steps
// on their border, where the counts fall off slowly, not on a sharp peak.
TEST(FindBestOffset, SinglePrecisionAgreesOnShiftedSections) {
  const std::uint32_t width = 1200;
  const std::uint32_t height = 1000;
  const auto section = [&](std::int64_t shift_rows, std::int64_t shift_cols, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> noise(-12, 12);
    std::vector<std::uint8_t> plane(std::size_t{width} * height);
    for (std::uint32_t r = 0; r < height; ++r) {
      for (std::uint32_t c = 0; c < width; ++c) {
        const double y = (static_cast<double>(r) - shift_rows - 480.0) / 360.0;
        const double x = (static_cast<double>(c) - shift_cols - 560.0) / 470.0;
        const double rim = 1.0 + 0.1 * std::sin(9.0 * std::atan2(y, x));
        const double stain =
            110.0 + 70.0 * std::sin(0.071 * (r - shift_rows)) * std::cos(0.053 * (c - shift_cols));
        const double value = (y * y + x * x < rim ? stain : 238.0) + noise(random);
        plane[std::size_t{r} * width + c] =
            static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
      }
    }
    return plane;
  };
  const std::vector<std::uint8_t> fix = section(0, 0, 1);
  const struct {
    const char* name;
    std::int64_t rows;
    std::int64_t cols;
  } shifts[] = {{"near", 23, -41}, {"far", -260, 330}};
  for (const auto& shift : shifts) {
    const std::vector<std::uint8_t> moving_luma = section(shift.rows, shift.cols, 2);
    for (const float ratio : {bright_ratio, dark_ratio}) {
      SCOPED_TRACE(std::string(shift.name) + (ratio == bright_ratio ? ", Bright" : ", Dark"));
      ReferenceCorrelator single(fix, width, height, 170, ratio, PrecisionPolicy::single_precision);
      ReferenceCorrelator exact(fix, width, height, 170, ratio, PrecisionPolicy::double_precision);
      MovingPlane single_moving = prepare_moving_plane(single, moving_luma);
      MovingPlane exact_moving = prepare_moving_plane(exact, moving_luma);
      for (std::uint32_t k = 1; k <= last_enlarge_step; ++k) {
        EXPECT_EQ(find_best_offset(single, single_moving, k),
                  find_best_offset(exact, exact_moving, k))
            << "step " << k;
        EXPECT_GT(single_moving.table.error_bound, 10U) << "step " << k;
      }
    }
  }
}

// A flat landscape: on an all-white reference in Bright mode a dark block that stays inside the
// frame costs the same wherever it lands, so every offset of step 1 ties and may be the best. A
// single-precision table cannot tell them apart, and recounting all 201 × 201 of them over the
// block's 600 rows would cost far more than the recount budget: the reference goes over to double
// precision for good, and the answer stays the first offset, exactly.
TEST(FindBestOffset, TooManyCandidatesGoOverToDoublePrecision) {
  const std::uint32_t size = 1000;
  const std::vector<std::uint8_t> fix(std::size_t{size} * size, 255);
  std::vector<std::uint8_t> moving_luma(std::size_t{size} * size, 255);
  for (std::uint32_t r = 200; r < 800; ++r) {
    for (std::uint32_t c = 200; c < 800; ++c) {
      moving_luma[std::size_t{r} * size + c] = 10;
    }
  }
  ReferenceCorrelator correlator(fix, size, size, 128, 0.0F, PrecisionPolicy::single_precision);
  MovingPlane moving = prepare_moving_plane(correlator, moving_luma);
  const OffsetSearchResult expected{size * size - 600 * 600, 0, 0};
  EXPECT_EQ(search_best_offset_on_masks(correlator, moving, 1), expected);
  EXPECT_EQ(find_best_offset(correlator, moving, 1), expected);
  EXPECT_EQ(moving.table.error_bound, 0U);
  EXPECT_EQ(correlator.precision_for(std::uint64_t{1} << 30), TransformPrecision::double_precision);
  MovingPlane next = prepare_moving_plane(correlator, moving_luma);
  EXPECT_EQ(find_best_offset(correlator, next, 1), expected);
  EXPECT_EQ(next.table.error_bound, 0U);
}

}  // namespace
}  // namespace halvo::alignment
