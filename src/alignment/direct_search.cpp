/*
 * Finds the window of a padded gray canvas that agrees best with the reference by trying the
 * step's offsets one after another. search_best_offset settles the mode once from the dark ratio,
 * then has count_matches score each offset. Nothing but the best result so far is carried from one
 * offset to the next.
 */
#include "alignment/direct_search.hpp"

#include "alignment/canvas.hpp"

namespace halvo::alignment {

namespace {

inline constexpr float half = 0.5F;

}  // namespace

MatchMode match_mode_for(float dark_ratio) {
  // Written so that a ratio that is not a number, which compares false, selects Dark.
  return dark_ratio < half ? MatchMode::bright : MatchMode::dark;
}

std::uint32_t count_matches(std::span<const std::uint8_t> luma_canvas, std::uint32_t canvas_width,
                            std::uint32_t x0, std::uint32_t x1,
                            std::span<const std::uint8_t> fix_luma, std::uint32_t fix_width,
                            std::uint32_t fix_height, std::uint8_t adaptive_threshold,
                            MatchMode mode) {
  std::uint32_t count = 0;
  for (std::uint32_t r = 0; r < fix_height; ++r) {
    // The caller must keep x0 + fix_height and x1 + fix_width within the canvas, as the row
    // pointer is formed without a range check.
    const std::uint8_t* canvas_row = luma_canvas.data() + (std::size_t{x0} + r) * canvas_width + x1;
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
  const MatchMode mode = match_mode_for(dark_ratio);
  // The span follows from the step, not from the canvas, so the canvas must be built for the same
  // step. At step 1 the offsets 0 to 199 are displacements of −100 to 99 from the frame.
  const std::uint32_t offset_span = step_geometry(fix_width, fix_height, enlarge_step).offset_span;
  OffsetSearchResult best;
  for (std::uint32_t x0 = 0; x0 < offset_span; ++x0) {
    for (std::uint32_t x1 = 0; x1 < offset_span; ++x1) {
      const std::uint32_t count = count_matches(luma_canvas, canvas_width, x0, x1, fix_luma,
                                                fix_width, fix_height, adaptive_threshold, mode);
      // On a tie the earlier offset stays: counts 5, 9, 9 leave the second. If no pixel agrees
      // anywhere, the result remains score 0 at (0, 0).
      if (count > best.best_score) {
        best = {count, x0, x1};
      }
    }
  }
  return best;
}

}  // namespace halvo::alignment
