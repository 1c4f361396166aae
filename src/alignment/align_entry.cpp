/*
 * Fits one image into the reference's frame, reduces it to a mask and tries the enlarge steps in
 * rising order, stopping at the first whose best offset is off the border.
 */
#include "alignment/align_entry.hpp"

#include "alignment/fit_to_frame.hpp"
#include "geometry/enlarge_steps.hpp"

namespace halvo::alignment {

EntryAlignment align_entry(ReferenceCorrelator& correlator, std::vector<std::uint8_t> luma,
                           std::uint32_t width, std::uint32_t height) {
  const std::uint32_t fix_width = correlator.fix_width();
  const std::uint32_t fix_height = correlator.fix_height();
  // The search reads only the mask of the fitted plane: both gray planes are released before the
  // transforms.
  MovingPlane moving =
      prepare_moving_plane(correlator, fit_to_frame(luma, width, height, fix_width, fix_height));
  // Swapping with an empty temporary gives the buffer back here; clear() would keep its capacity.
  std::vector<std::uint8_t>().swap(luma);
  EntryAlignment alignment;
  for (std::uint32_t enlarge_step = geometry::first_enlarge_step;
       enlarge_step <= geometry::last_enlarge_step; ++enlarge_step) {
    // `moving` keeps its correlation table between calls, so a step whose margin that table
    // already covers needs no new transform.
    const OffsetSearchResult best = find_best_offset(correlator, moving, enlarge_step);
    const bool on_border =
        geometry::offset_on_border(best.row_offset, best.column_offset, enlarge_step);
    // Stored before the border test, since accepted() returns the last element of `steps`.
    alignment.steps.push_back({enlarge_step, best, on_border});
    if (!on_border) {
      alignment.accepted_step = enlarge_step;
      alignment.landed = geometry::landed_window(width, height, fix_width, fix_height, enlarge_step,
                                                 best.row_offset, best.column_offset);
      break;
    }
  }
  return alignment;
}

}  // namespace halvo::alignment
