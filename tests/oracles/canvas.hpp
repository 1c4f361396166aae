#pragma once

// The canvases of an enlarge step, built whole: the frame laid on white with the step's margin on
// every side. The run never builds them; the fast search and the direct crop are checked against
// them.
#include <cstdint>
#include <span>
#include <vector>

namespace halvo::oracles {

// The colour canvas of a step: white, with the image to be aligned laid into the frame by the
// placement rule of geometry::place_in_frame (centre crop or centred on white, per axis).
[[nodiscard]] std::vector<std::uint8_t> build_rgb_canvas(
    std::span<const std::uint8_t> ihc_rgb, std::uint32_t ihc_width, std::uint32_t ihc_height,
    std::uint32_t fix_width, std::uint32_t fix_height, std::uint32_t enlarge_step);

// The gray canvas of a step: white, with the fitted plane copied whole into the frame.
[[nodiscard]] std::vector<std::uint8_t> build_luma_canvas(std::span<const std::uint8_t> fitted_luma,
                                                          std::uint32_t fix_width,
                                                          std::uint32_t fix_height,
                                                          std::uint32_t enlarge_step);

// The fix_width × fix_height window at (row_offset, column_offset) of an RGB canvas.
[[nodiscard]] std::vector<std::uint8_t> crop_window(
    std::span<const std::uint8_t> rgb_canvas, std::uint32_t canvas_width, std::uint32_t row_offset,
    std::uint32_t column_offset, std::uint32_t fix_width, std::uint32_t fix_height);

}  // namespace halvo::oracles
