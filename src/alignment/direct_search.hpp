#pragma once

#include <cstdint>
#include <span>

namespace halvo::alignment {

// Which pixel pairs agree: both above the threshold (Bright) or both at or below it (Dark).
enum class MatchMode { bright, dark };

// Bright when fewer than half of the reference pixels are dark; Dark otherwise, a ratio of exactly
// one half and one that is not a number included.
[[nodiscard]] MatchMode match_mode_for(float dark_ratio);

// True when a gray value falls on the side of the threshold that the mode counts.
[[nodiscard]] constexpr bool is_counted(MatchMode mode, std::uint8_t value,
                                        std::uint8_t threshold) {
  return mode == MatchMode::dark ? value <= threshold : value > threshold;
}

// The best window of a padding step: its count of agreeing pixels and its offset, x0 the canvas
// row and x1 the canvas column of its top-left pixel.
struct OffsetSearchResult {
  std::uint32_t best_score = 0;
  std::uint32_t x0 = 0;
  std::uint32_t x1 = 0;

  friend bool operator==(const OffsetSearchResult&, const OffsetSearchResult&) = default;
};

// The number of pixels of the fix_width × fix_height window at (x0, x1) of the canvas that agree
// with the reference pixel under them.
[[nodiscard]] std::uint32_t count_matches(std::span<const std::uint8_t> luma_canvas,
                                          std::uint32_t canvas_width, std::uint32_t x0,
                                          std::uint32_t x1, std::span<const std::uint8_t> fix_luma,
                                          std::uint32_t fix_width, std::uint32_t fix_height,
                                          std::uint8_t adaptive_threshold, MatchMode mode);

// The exhaustive search of one padding step, pixel by pixel over every offset: x0 in the outer
// loop, x1 in the inner one, and a later offset replaces the best only with a strictly greater
// count. It costs (200 k)² × fix_width × fix_height pixel tests, so the run uses the exact
// correlation of best_offset.hpp; this one is the reference the fast search is tested against.
[[nodiscard]] OffsetSearchResult search_best_offset(
    std::span<const std::uint8_t> luma_canvas, std::uint32_t canvas_width,
    std::uint32_t enlarge_step, std::span<const std::uint8_t> fix_luma, std::uint32_t fix_width,
    std::uint32_t fix_height, std::uint8_t adaptive_threshold, float dark_ratio);

}  // namespace halvo::alignment
