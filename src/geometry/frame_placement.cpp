#include "geometry/frame_placement.hpp"

namespace halvo::geometry {

namespace {

struct AxisPlacement {
  std::uint32_t length = 0;
  std::uint32_t src0 = 0;
  std::uint32_t dst0 = 0;
};

// Centring always takes half of the difference rounded down, so an odd excess or shortfall falls
// at the far end.
AxisPlacement place_axis(std::uint32_t image_extent, std::uint32_t frame_extent) {
  if (image_extent > frame_extent) {
    return {frame_extent, (image_extent - frame_extent) / 2, 0};
  }
  return {image_extent, 0, (frame_extent - image_extent) / 2};
}

}  // namespace

FramePlacement place_in_frame(std::uint32_t ihc_width, std::uint32_t ihc_height,
                              std::uint32_t fix_width, std::uint32_t fix_height) {
  const AxisPlacement rows = place_axis(ihc_height, fix_height);
  const AxisPlacement cols = place_axis(ihc_width, fix_width);
  return {rows.length, cols.length, rows.src0, cols.src0, rows.dst0, cols.dst0};
}

}  // namespace halvo::geometry
