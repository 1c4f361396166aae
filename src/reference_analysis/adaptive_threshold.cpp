/*
 * Finds the gray level that separates dark from bright pixels in a reference image and measures
 * the dark share. The data passes through a fixed chain: gray bytes to cumulative counts, counts
 * to changes between neighbouring histogram levels, changes to a threshold, and the threshold back
 * to the bytes for the ratio. The steps are pure functions without shared state, and
 * analyse_reference runs them in order.
 */
#include "reference_analysis/adaptive_threshold.hpp"

#include <cstdlib>

namespace halvo::reference_analysis {

namespace {

constexpr std::size_t gray_levels = 256;
constexpr std::size_t initial_search_window = 6;
// Slope change k belongs to gray level k + 3.
constexpr std::size_t slope_to_level = 3;
// Returned when no window finds a level: what an image without pixels in levels 2 … 242 gets.
constexpr std::uint8_t fallback_threshold = 242;

std::array<std::int32_t, gray_levels> gray_histogram(std::span<const std::uint8_t> luma) {
  std::array<std::int32_t, gray_levels> histogram{};
  for (const std::uint8_t value : luma) {
    ++histogram[value];
  }
  return histogram;
}

// Requires k to be at least `window`, or the index k - before would wrap around. A change of 0 at
// k counts as having stopped falling, while a 0 among the levels before it breaks the run.
bool qualifies(const SlopeChanges& slope_changes, std::size_t k, std::size_t window) {
  if (slope_changes[k] < 0) {
    return false;
  }
  for (std::size_t before = 1; before <= window; ++before) {
    if (slope_changes[k - before] >= 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

ThresholdCounts count_per_threshold(std::span<const std::uint8_t> fix_luma) {
  // One histogram summed from the bright end gives every "at least t" count in one pass.
  const auto histogram = gray_histogram(fix_luma);
  // The extra entry at 256 stays 0, so level 255 needs no special case.
  std::array<std::int32_t, gray_levels + 1> at_least{};
  for (std::size_t level = gray_levels; level-- > 0;) {
    at_least[level] = at_least[level + 1] + histogram[level];
  }
  ThresholdCounts counts{};
  for (std::size_t t = 1; t <= threshold_count; ++t) {
    counts[t - 1] = at_least[t];
  }
  return counts;
}

SlopeChanges compute_slope_changes(const ThresholdCounts& c) {
  SlopeChanges changes{};
  for (std::size_t i = 3; i < threshold_count; ++i) {
    // The counts never rise with the threshold, so the absolute difference of two neighbours is
    // one histogram level. With c[1] = 70, c[2] = 50 and c[3] = 45, levels 2 and 3 hold 20 and 5
    // pixels, and entry 0 becomes 5 - 20 = -15.
    changes[i - 3] = std::abs(c[i] - c[i - 1]) - std::abs(c[i - 1] - c[i - 2]);
  }
  return changes;
}

std::uint8_t find_adaptive_threshold(const SlopeChanges& slope_changes) {
  for (std::size_t window = initial_search_window + 1; window-- > 0;) {
    // Both loops count down in unsigned arithmetic by testing before they decrement. Here k runs
    // from 239 to `window`, which meets the precondition of qualifies and makes the first hit the
    // brightest one.
    for (std::size_t k = slope_change_count; k-- > window;) {
      if (qualifies(slope_changes, k, window)) {
        // For example, k = 97 gives level 100; the largest k, 239, gives 242 and fits a byte.
        return static_cast<std::uint8_t>(k + slope_to_level);
      }
    }
  }
  return fallback_threshold;
}

float compute_dark_ratio(std::span<const std::uint8_t> fix_luma, std::uint8_t adaptive_threshold,
                         std::uint32_t fix_width, std::uint32_t fix_height) {
  std::int32_t dark_count = 0;
  for (const std::uint8_t value : fix_luma) {
    dark_count += value <= adaptive_threshold ? 1 : 0;
  }
  // The divisor comes from the stated size and not from the span, so the two must agree. The
  // 32-bit product fits for images within the loader's limit: 4999 × 4999 is 24990001.
  const std::uint32_t pixel_count = fix_width * fix_height;
  return static_cast<float>(dark_count) / static_cast<float>(pixel_count);
}

ReferenceAnalysis analyse_reference(std::span<const std::uint8_t> fix_luma, std::uint32_t fix_width,
                                    std::uint32_t fix_height) {
  const std::uint8_t threshold =
      find_adaptive_threshold(compute_slope_changes(count_per_threshold(fix_luma)));
  return {threshold, compute_dark_ratio(fix_luma, threshold, fix_width, fix_height)};
}

}  // namespace halvo::reference_analysis
