#pragma once

// The direct scan: every offset of an enlarge step counted pixel by pixel on the step's gray
// canvas. It costs (200 k)² × fix_width × fix_height pixel tests, so the run uses the exact
// correlation of alignment/best_offset.hpp; this one is what the fast search is checked against.
#include <cstdint>
#include <span>

#include "alignment/match_mode.hpp"

namespace halvo::oracles {

// The number of pixels of the fix_width × fix_height window at (row_offset, column_offset) of the
// canvas that agree with the reference pixel under them.
[[nodiscard]] std::uint32_t count_matches(
    std::span<const std::uint8_t> luma_canvas, std::uint32_t canvas_width, std::uint32_t row_offset,
    std::uint32_t column_offset, std::span<const std::uint8_t> fix_luma, std::uint32_t fix_width,
    std::uint32_t fix_height, std::uint8_t adaptive_threshold, alignment::MatchMode mode);

// The exhaustive search of one enlarge step: row offsets in the outer loop, column offsets in the
// inner one, and a later offset replaces the best only with a strictly greater count.
[[nodiscard]] alignment::OffsetSearchResult search_best_offset(
    std::span<const std::uint8_t> luma_canvas, std::uint32_t canvas_width,
    std::uint32_t enlarge_step, std::span<const std::uint8_t> fix_luma, std::uint32_t fix_width,
    std::uint32_t fix_height, std::uint8_t adaptive_threshold, float dark_ratio);

}  // namespace halvo::oracles
