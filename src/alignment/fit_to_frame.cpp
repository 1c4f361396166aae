/*
 * Lays the part of the image that falls inside the frame onto an all-white canvas, row by row, so
 * pixels the image does not reach need no pass of their own.
 */
#include "alignment/fit_to_frame.hpp"

#include <algorithm>

#include "geometry/frame_placement.hpp"

namespace halvo::alignment {

namespace {

inline constexpr std::uint8_t white = 255;

}  // namespace

std::vector<std::uint8_t> fit_to_frame(std::span<const std::uint8_t> ihc_luma,
                                       std::uint32_t ihc_width, std::uint32_t ihc_height,
                                       std::uint32_t fix_width, std::uint32_t fix_height) {
  std::vector<std::uint8_t> fitted(std::size_t{fix_width} * fix_height, white);
  const geometry::FramePlacement place =
      geometry::place_in_frame(ihc_width, ihc_height, fix_width, fix_height);
  for (std::uint32_t r = 0; r < place.rows; ++r) {
    // Source rows lie ihc_width bytes apart and canvas rows fix_width. subspan checks no bounds,
    // so ihc_luma must hold ihc_width × ihc_height bytes.
    const auto source = ihc_luma.subspan(
        (std::size_t{place.src_row0} + r) * ihc_width + place.src_col0, place.cols);
    std::copy(source.begin(), source.end(),
              fitted.begin() + static_cast<std::ptrdiff_t>(
                                   (std::size_t{place.dst_row0} + r) * fix_width + place.dst_col0));
  }
  return fitted;
}

}  // namespace halvo::alignment
