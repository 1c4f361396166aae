/*
 * Counts, for one window of the gray canvas, the pixels that pass the threshold test in both
 * canvas and reference, and repeats that count over a square of offsets to find the best window.
 * search_best_offset settles the match mode and the offset range first, then calls count_matches
 * once per offset. Neither function checks its spans, so the caller must pass buffers that match
 * the given sizes.
 */
#include "oracles/direct_search.hpp"

#include "geometry/enlarge_steps.hpp"

namespace halvo::oracles {

using alignment::is_counted;
using alignment::MatchMode;
using alignment::OffsetSearchResult;

std::uint32_t count_matches(std::span<const std::uint8_t> luma_canvas, std::uint32_t canvas_width,
                            std::uint32_t row_offset, std::uint32_t column_offset,
                            std::span<const std::uint8_t> fix_luma, std::uint32_t fix_width,
                            std::uint32_t fix_height, std::uint8_t adaptive_threshold,
                            MatchMode mode) {
  // A pixel adds at most 1, so the count cannot exceed fix_width × fix_height.
  std::uint32_t count = 0;
  for (std::uint32_t r = 0; r < fix_height; ++r) {
    // Widening to size_t before the multiplication keeps a large canvas from wrapping a 32-bit
    // index. The window must fit: column_offset + fix_width beyond canvas_width would run into the
    // next row.
    const std::uint8_t* canvas_row =
        luma_canvas.data() + (std::size_t{row_offset} + r) * canvas_width + column_offset;
    const std::uint8_t* fix_row = fix_luma.data() + std::size_t{r} * fix_width;
    for (std::uint32_t c = 0; c < fix_width; ++c) {
      // The reference byte is read only when the canvas byte passes its half of the test.
      if (is_counted(mode, canvas_row[c], adaptive_threshold) &&
          is_counted(mode, fix_row[c], adaptive_threshold)) {
        ++count;
      }
    }
  }
  return count;
}

OffsetSearchResult search_best_offset(std::span<const std::uint8_t> luma_canvas,
                                      std::uint32_t canvas_width, std::uint32_t enlarge_step,
                                      std::span<const std::uint8_t> fix_luma,
                                      std::uint32_t fix_width, std::uint32_t fix_height,
                                      std::uint8_t adaptive_threshold, float dark_ratio) {
  const MatchMode mode = alignment::match_mode_for(dark_ratio);
  const std::uint32_t offset_span =
      geometry::step_geometry(fix_width, fix_height, enlarge_step).offset_span;
  OffsetSearchResult best;
  for (std::uint32_t row_offset = 0; row_offset < offset_span; ++row_offset) {
    for (std::uint32_t column_offset = 0; column_offset < offset_span; ++column_offset) {
      const std::uint32_t count =
          count_matches(luma_canvas, canvas_width, row_offset, column_offset, fix_luma, fix_width,
                        fix_height, adaptive_threshold, mode);
      // Ties keep the first offset scanned: with equal counts at (0, 5) and (1, 0), the result
      // stays (0, 5).
      if (count > best.best_score) {
        best = {count, row_offset, column_offset};
      }
    }
  }
  return best;
}

}  // namespace halvo::oracles
