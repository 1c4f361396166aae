/*
 * Centres an image in a frame of another size, cropping or padding each axis independently, so an
 * image can be cropped in height and padded in width. The placement is worked out first as a
 * common extent with one origin in the image and one in the frame; the copy then moves just that
 * rectangle onto a white canvas.
 */
#include "alignment/frame_placement.hpp"

#include <algorithm>

namespace halvo::alignment {

namespace {

inline constexpr std::uint8_t white = 255;

struct AxisPlacement {
  std::uint32_t length = 0;
  std::uint32_t src0 = 0;
  std::uint32_t dst0 = 0;
};

// Centring always takes half of the difference rounded down, so an odd excess or shortfall falls
// at the far end.
AxisPlacement place_axis(std::uint32_t image_extent, std::uint32_t frame_extent) {
  // Image 7, frame 4: length 4, src0 1, so one pixel is dropped before and two after.
  if (image_extent > frame_extent) {
    return {frame_extent, (image_extent - frame_extent) / 2, 0};
  }
  // Image 4, frame 7: dst0 1, so one white pixel comes before and two after. Equal extents give 0
  // for both origins.
  return {image_extent, 0, (frame_extent - image_extent) / 2};
}

}  // namespace

FramePlacement place_in_frame(std::uint32_t ihc_width, std::uint32_t ihc_height,
                              std::uint32_t fix_width, std::uint32_t fix_height) {
  const AxisPlacement rows = place_axis(ihc_height, fix_height);
  const AxisPlacement cols = place_axis(ihc_width, fix_width);
  return {rows.length, cols.length, rows.src0, cols.src0, rows.dst0, cols.dst0};
}

std::vector<std::uint8_t> fit_to_frame(std::span<const std::uint8_t> ihc_luma,
                                       std::uint32_t ihc_width, std::uint32_t ihc_height,
                                       std::uint32_t fix_width, std::uint32_t fix_height) {
  std::vector<std::uint8_t> fitted(std::size_t{fix_width} * fix_height, white);
  const FramePlacement place = place_in_frame(ihc_width, ihc_height, fix_width, fix_height);
  for (std::uint32_t r = 0; r < place.rows; ++r) {
    const auto source = ihc_luma.subspan(
        (std::size_t{place.src_row0} + r) * ihc_width + place.src_col0, place.cols);
    std::copy(source.begin(), source.end(),
              fitted.begin() + static_cast<std::ptrdiff_t>(
                                   (std::size_t{place.dst_row0} + r) * fix_width + place.dst_col0));
  }
  return fitted;
}

}  // namespace halvo::alignment
