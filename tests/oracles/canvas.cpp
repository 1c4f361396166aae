/*
 * Builds white canvases with an image copied inside a margin, and cuts frame-sized windows back
 * out of an RGB one. Both builders take size and margin from step_geometry, so the same frame and
 * step give RGB and luma canvases one layout. Buffers are row-major without padding, and callers
 * must pass spans that cover the stated sizes, since subspan does not check.
 */
#include "oracles/canvas.hpp"

#include <algorithm>

#include "geometry/enlarge_steps.hpp"
#include "geometry/frame_placement.hpp"

namespace halvo::oracles {

namespace {

inline constexpr std::uint8_t white = 255;
inline constexpr std::size_t rgb_bytes = 3;

}  // namespace

using geometry::step_geometry;
using geometry::StepGeometry;

// Copies the ihc pixels unscaled, limited to the rectangle place_in_frame returns; whatever it
// does not cover stays white.
std::vector<std::uint8_t> build_rgb_canvas(std::span<const std::uint8_t> ihc_rgb,
                                           std::uint32_t ihc_width, std::uint32_t ihc_height,
                                           std::uint32_t fix_width, std::uint32_t fix_height,
                                           std::uint32_t enlarge_step) {
  const StepGeometry step = step_geometry(fix_width, fix_height, enlarge_step);
  std::vector<std::uint8_t> canvas(rgb_bytes * step.canvas_width * std::size_t{step.canvas_height},
                                   white);
  const geometry::FramePlacement place =
      geometry::place_in_frame(ihc_width, ihc_height, fix_width, fix_height);
  for (std::uint32_t r = 0; r < place.rows; ++r) {
    // With ihc_width 100, src_row0 2, src_col0 5 and r 1, the row starts at byte 3 * (3 * 100 + 5)
    // = 915.
    const std::size_t source =
        rgb_bytes * ((std::size_t{place.src_row0} + r) * ihc_width + place.src_col0);
    // The margin counts once in rows and once in columns, because the placement is relative to the
    // frame and not to the canvas.
    const std::size_t target =
        rgb_bytes * ((std::size_t{step.margin} + place.dst_row0 + r) * step.canvas_width +
                     step.margin + place.dst_col0);
    const auto row = ihc_rgb.subspan(source, rgb_bytes * place.cols);
    std::copy(row.begin(), row.end(), canvas.begin() + static_cast<std::ptrdiff_t>(target));
  }
  return canvas;
}

// The luma already has the frame's size, so no placement is needed and each pixel is one byte.
std::vector<std::uint8_t> build_luma_canvas(std::span<const std::uint8_t> fitted_luma,
                                            std::uint32_t fix_width, std::uint32_t fix_height,
                                            std::uint32_t enlarge_step) {
  const StepGeometry step = step_geometry(fix_width, fix_height, enlarge_step);
  std::vector<std::uint8_t> canvas(std::size_t{step.canvas_width} * step.canvas_height, white);
  for (std::uint32_t r = 0; r < fix_height; ++r) {
    const auto row = fitted_luma.subspan(std::size_t{r} * fix_width, fix_width);
    // With margin 4, canvas_width 20 and r 1, the row lands at 5 * 20 + 4 = 104.
    const std::size_t target = (std::size_t{step.margin} + r) * step.canvas_width + step.margin;
    std::copy(row.begin(), row.end(), canvas.begin() + static_cast<std::ptrdiff_t>(target));
  }
  return canvas;
}

// The window must lie inside the canvas: column_offset + fix_width may not exceed canvas_width, or
// a row would run on into the next one.
std::vector<std::uint8_t> crop_window(std::span<const std::uint8_t> rgb_canvas,
                                      std::uint32_t canvas_width, std::uint32_t row_offset,
                                      std::uint32_t column_offset, std::uint32_t fix_width,
                                      std::uint32_t fix_height) {
  std::vector<std::uint8_t> aligned;
  aligned.reserve(rgb_bytes * fix_width * std::size_t{fix_height});
  for (std::uint32_t r = 0; r < fix_height; ++r) {
    const auto row = rgb_canvas.subspan(
        rgb_bytes * ((std::size_t{row_offset} + r) * canvas_width + column_offset),
        rgb_bytes * fix_width);
    aligned.insert(aligned.end(), row.begin(), row.end());
  }
  return aligned;
}

}  // namespace halvo::oracles
