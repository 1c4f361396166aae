#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace halvo::alignment {

// Padding steps run from 1 to 7; step k surrounds the frame with 100 × k white pixels on every
// side, so the window slides over 200 × k offsets on each axis.
inline constexpr std::uint32_t first_padding_step = 1;
inline constexpr std::uint32_t last_padding_step = 7;
inline constexpr std::uint32_t margin_per_step = 100;

struct StepGeometry {
  std::uint32_t margin = 0;         // white pixels between each canvas edge and the frame
  std::uint32_t offset_span = 0;    // offsets tried on each axis
  std::uint32_t canvas_width = 0;   // fix_width + offset_span
  std::uint32_t canvas_height = 0;  // fix_height + offset_span
};

[[nodiscard]] StepGeometry step_geometry(std::uint32_t fix_width, std::uint32_t fix_height,
                                         std::uint32_t enlarge_step);

// The colour canvas of a step: white, with the image to be aligned laid into the frame by the
// placement rule of fit_to_frame (centre crop or centred on white, per axis).
[[nodiscard]] std::vector<std::uint8_t> build_rgb_canvas(
    std::span<const std::uint8_t> ihc_rgb, std::uint32_t ihc_width, std::uint32_t ihc_height,
    std::uint32_t fix_width, std::uint32_t fix_height, std::uint32_t enlarge_step);

// The gray canvas of a step: white, with the fitted plane copied whole into the frame.
[[nodiscard]] std::vector<std::uint8_t> build_luma_canvas(std::span<const std::uint8_t> fitted_luma,
                                                          std::uint32_t fix_width,
                                                          std::uint32_t fix_height,
                                                          std::uint32_t enlarge_step);

}  // namespace halvo::alignment
