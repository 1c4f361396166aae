/*
 * Builds the white-bordered canvases over which a reference-sized window slides, one in colour and
 * one in gray. Both builders take their sizes from step_geometry, so the frame starts at (margin,
 * margin) in each, and an offset found on the gray canvas points to the same spot on the colour
 * one. Each canvas starts all white and then receives its image row by row.
 */
#include "alignment/canvas.hpp"

#include <algorithm>

#include "alignment/frame_placement.hpp"

namespace halvo::alignment {

namespace {

inline constexpr std::uint8_t white = 255;
inline constexpr std::size_t rgb_bytes = 3;

}  // namespace

// The margin counts twice on each axis: a 1000 × 800 frame at step 2 gets a margin of 200, an
// offset span of 400 and a 1400 × 1200 canvas.
StepGeometry step_geometry(std::uint32_t fix_width, std::uint32_t fix_height,
                           std::uint32_t enlarge_step) {
  const std::uint32_t margin = margin_per_step * enlarge_step;
  const std::uint32_t offset_span = 2 * margin;
  return {margin, offset_span, fix_width + offset_span, fix_height + offset_span};
}

std::vector<std::uint8_t> build_rgb_canvas(std::span<const std::uint8_t> ihc_rgb,
                                           std::uint32_t ihc_width, std::uint32_t ihc_height,
                                           std::uint32_t fix_width, std::uint32_t fix_height,
                                           std::uint32_t enlarge_step) {
  const StepGeometry geometry = step_geometry(fix_width, fix_height, enlarge_step);
  std::vector<std::uint8_t> canvas(
      rgb_bytes * geometry.canvas_width * std::size_t{geometry.canvas_height}, white);
  const FramePlacement place = place_in_frame(ihc_width, ihc_height, fix_width, fix_height);
  for (std::uint32_t r = 0; r < place.rows; ++r) {
    const std::size_t source =
        rgb_bytes * ((std::size_t{place.src_row0} + r) * ihc_width + place.src_col0);
    // The margin shifts the frame within the canvas, and dst_row0 and dst_col0 shift the image
    // within the frame; frame pixels the placement does not cover keep the white fill.
    const std::size_t target =
        rgb_bytes * ((std::size_t{geometry.margin} + place.dst_row0 + r) * geometry.canvas_width +
                     geometry.margin + place.dst_col0);
    const auto row = ihc_rgb.subspan(source, rgb_bytes * place.cols);
    std::copy(row.begin(), row.end(), canvas.begin() + static_cast<std::ptrdiff_t>(target));
  }
  return canvas;
}

std::vector<std::uint8_t> build_luma_canvas(std::span<const std::uint8_t> fitted_luma,
                                            std::uint32_t fix_width, std::uint32_t fix_height,
                                            std::uint32_t enlarge_step) {
  const StepGeometry geometry = step_geometry(fix_width, fix_height, enlarge_step);
  std::vector<std::uint8_t> canvas(std::size_t{geometry.canvas_width} * geometry.canvas_height,
                                   white);
  // The plane must hold fix_width × fix_height values, since subspan does not check its range.
  for (std::uint32_t r = 0; r < fix_height; ++r) {
    const auto row = fitted_luma.subspan(std::size_t{r} * fix_width, fix_width);
    const std::size_t target =
        (std::size_t{geometry.margin} + r) * geometry.canvas_width + geometry.margin;
    std::copy(row.begin(), row.end(), canvas.begin() + static_cast<std::ptrdiff_t>(target));
  }
  return canvas;
}

}  // namespace halvo::alignment
