/*
 * Turns a step's offset into a signed displacement from the unshifted window, and from that the
 * part of the output covered by the placed image. Sums run in signed 64 bits because displacements
 * can be negative.
 */
#include "geometry/landed_window.hpp"

#include <algorithm>

#include "geometry/enlarge_steps.hpp"
#include "geometry/frame_placement.hpp"

namespace halvo::geometry {

bool offset_on_border(std::uint32_t row_offset, std::uint32_t column_offset,
                      std::uint32_t enlarge_step) {
  // The last offset is 199 at step 1; step 0 would wrap this unsigned value.
  const std::uint32_t last = 2 * margin_per_step * enlarge_step - 1;
  return row_offset == 0 || row_offset == last || column_offset == 0 || column_offset == last;
}

LandedWindow landed_window(std::uint32_t ihc_width, std::uint32_t ihc_height,
                           std::uint32_t fix_width, std::uint32_t fix_height,
                           std::uint32_t enlarge_step, std::uint32_t row_offset,
                           std::uint32_t column_offset) {
  const FramePlacement place = place_in_frame(ihc_width, ihc_height, fix_width, fix_height);
  const std::int64_t margin = std::int64_t{margin_per_step} * enlarge_step;
  // Output pixel (r, c) shows frame pixel (r + dy, c + dx); the placed image covers frame rows
  // [dst_row0, dst_row0 + rows) and columns [dst_col0, dst_col0 + cols).
  const std::int64_t dy = std::int64_t{row_offset} - margin;
  const std::int64_t dx = std::int64_t{column_offset} - margin;
  const auto clamp = [](std::int64_t value, std::uint32_t size) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, size));
  };
  LandedWindow window;
  // With a frame 1000 high, an image 800 high, step 2 and row offset 50, dst_row0 is 100 and dy is
  // -150: rows begin at 250, and the end, 1050, is clamped to 1000.
  window.row_begin = clamp(std::int64_t{place.dst_row0} - dy, fix_height);
  window.row_end = clamp(std::int64_t{place.dst_row0} + place.rows - dy, fix_height);
  window.col_begin = clamp(std::int64_t{place.dst_col0} - dx, fix_width);
  window.col_end = clamp(std::int64_t{place.dst_col0} + place.cols - dx, fix_width);
  // Shifts stay unclamped, so they still map pixels correctly when an edge is cut off; the example
  // above gives 250.
  window.row_shift = std::int64_t{place.dst_row0} - place.src_row0 - dy;
  window.col_shift = std::int64_t{place.dst_col0} - place.src_col0 - dx;
  return window;
}

}  // namespace halvo::geometry
