#pragma once

// The enlarge steps of the offset search. Step k surrounds the reference frame with a white
// margin of 100 × k pixels on every side, so the window of the frame's size slides over 200 × k
// offsets on each axis: a row offset and a column offset, each from 0 to 200 × k − 1, where
// 100 × k is the unshifted window. Steps run from 1 to 7.
#include <cstdint>

namespace halvo::geometry {

inline constexpr std::uint32_t first_enlarge_step = 1;
inline constexpr std::uint32_t last_enlarge_step = 7;
inline constexpr std::uint32_t margin_per_step = 100;

struct StepGeometry {
  std::uint32_t margin = 0;         // white pixels between each canvas edge and the frame
  std::uint32_t offset_span = 0;    // offsets tried on each axis
  std::uint32_t canvas_width = 0;   // fix_width + offset_span
  std::uint32_t canvas_height = 0;  // fix_height + offset_span
};

[[nodiscard]] StepGeometry step_geometry(std::uint32_t fix_width, std::uint32_t fix_height,
                                         std::uint32_t enlarge_step);

}  // namespace halvo::geometry
