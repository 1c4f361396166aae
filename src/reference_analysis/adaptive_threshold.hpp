#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace halvo::reference_analysis {

// Thresholds t = 1 … 243; entry t − 1 counts the gray bytes of value at least t.
inline constexpr std::size_t threshold_count = 243;
using ThresholdCounts = std::array<std::int32_t, threshold_count>;

// Entry k is hist[k + 3] − hist[k + 2]: the histogram's change from level k + 2 to k + 3.
inline constexpr std::size_t slope_change_count = 240;
using SlopeChanges = std::array<std::int32_t, slope_change_count>;

[[nodiscard]] ThresholdCounts count_per_threshold(std::span<const std::uint8_t> fix_luma);

[[nodiscard]] SlopeChanges compute_slope_changes(const ThresholdCounts& threshold_counts);

// The brightest gray level (3 … 242) where the histogram stops falling after falling strictly at
// each of the `w` levels before it, for the largest window w from 6 down to 0 that finds one.
// When no window finds a level (the histogram falls strictly from level 2 to 242), the result is
// 242, as for an image with no pixel in the levels that count.
[[nodiscard]] std::uint8_t find_adaptive_threshold(const SlopeChanges& slope_changes);

// The share of bytes at or below the threshold, in 32-bit float; not a number for 0 pixels.
[[nodiscard]] float compute_dark_ratio(std::span<const std::uint8_t> fix_luma,
                                       std::uint8_t adaptive_threshold, std::uint32_t fix_width,
                                       std::uint32_t fix_height);

// What the analysis of a reference gives the search: its adaptive threshold and the share of its
// pixels at or below it.
struct ReferenceAnalysis {
  std::uint8_t adaptive_threshold = 0;
  float dark_ratio = 0.0F;
};

// The whole analysis of a reference's gray plane: threshold counts, slope changes, adaptive
// threshold, dark ratio.
[[nodiscard]] ReferenceAnalysis analyse_reference(std::span<const std::uint8_t> fix_luma,
                                                  std::uint32_t fix_width,
                                                  std::uint32_t fix_height);

}  // namespace halvo::reference_analysis
