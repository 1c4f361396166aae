#pragma once

// An entry turned at full resolution, as the real run aligns it: mirrored left-right when the turn
// says so, then turned about its centre by the angle, in an image of the same size, or with width
// and height swapped when the nearest right angle is 90° or 270°. Bicubic, white outside; right
// angles are exact transposes.
#include <cstdint>
#include <vector>

#include "turn_search/turn_search.hpp"

namespace halvo::turn_search {

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, stride 3 × width
};

// Whether the turned image swaps width and height.
[[nodiscard]] bool swaps_sides(double angle_degrees);

// Where the entry's point (x, y) lies in its turned image (continuous pixel coordinates).
[[nodiscard]] std::pair<double, double> turned_point(double x, double y, std::uint32_t width,
                                                     std::uint32_t height, const Turn& turn);

[[nodiscard]] RgbImage turn_image(const RgbImage& source, const Turn& turn);

}  // namespace halvo::turn_search
