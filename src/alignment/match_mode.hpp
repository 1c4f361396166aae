#pragma once

#include <cstdint>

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

// The best window of an enlarge step: its count of agreeing pixels and its offset, the canvas row
// and the canvas column of its top-left pixel.
struct OffsetSearchResult {
  std::uint32_t best_score = 0;
  std::uint32_t row_offset = 0;
  std::uint32_t column_offset = 0;

  friend bool operator==(const OffsetSearchResult&, const OffsetSearchResult&) = default;
};

}  // namespace halvo::alignment
