/*
 * Works out one step's canvas: a 1000 × 800 frame at step 2 gives margin 200, span 400, canvas
 * 1400 × 1200.
 */
#include "geometry/enlarge_steps.hpp"

namespace halvo::geometry {

StepGeometry step_geometry(std::uint32_t fix_width, std::uint32_t fix_height,
                           std::uint32_t enlarge_step) {
  const std::uint32_t margin = margin_per_step * enlarge_step;
  const std::uint32_t offset_span = 2 * margin;
  return {margin, offset_span, fix_width + offset_span, fix_height + offset_span};
}

}  // namespace halvo::geometry
