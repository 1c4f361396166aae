#pragma once

// Small float planes of an image's tissue, the features the turn search correlates: where the
// tissue lies (a mask split from the glass), reduced by whole factors, band-passed so that its
// outline and holes carry the correlation rather than its mass, and turned about a given centre.
//
// Coordinates: pixel i covers [i, i + 1); a plane reduced by factor f holds in pixel (r, c) the
// share of tissue in the full image's block [r f, (r + 1) f) × [c f, (c + 1) f), so a point x of
// the full image lies at x / f in the plane.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halvo::turn_search {

struct Plane {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> values;  // row-major, width × height
  // Every value outside rows [row_begin, row_end) and columns [col_begin, col_end) is 0.
  std::uint32_t row_begin = 0;
  std::uint32_t row_end = 0;
  std::uint32_t col_begin = 0;
  std::uint32_t col_end = 0;

  Plane() = default;
  Plane(std::uint32_t plane_width, std::uint32_t plane_height)
      : width(plane_width),
        height(plane_height),
        values(std::size_t{plane_width} * plane_height),
        row_end(plane_height),
        col_end(plane_width) {}
  [[nodiscard]] float at(std::uint32_t row, std::uint32_t col) const {
    return values[std::size_t{row} * width + col];
  }
  [[nodiscard]] double squared_norm() const;
};

// The gray level that splits tissue (at or below it) from the glass: Otsu's threshold of the
// histogram, the level that maximises the variance between the two classes. None when the plane
// holds a single gray level (nothing to split).
[[nodiscard]] std::optional<std::uint8_t> tissue_threshold(std::span<const std::uint8_t> gray);

// The share of tissue (gray ≤ threshold) per block of factor × factor pixels; blocks cut by the
// image's edge count the missing pixels as glass.
[[nodiscard]] Plane tissue_coverage(std::span<const std::uint8_t> gray, std::uint32_t width,
                                    std::uint32_t height, std::uint8_t threshold,
                                    std::uint32_t factor);

// A plane reduced further by a whole factor (the mean of each block, missing pixels as 0).
[[nodiscard]] Plane reduce(const Plane& plane, std::uint32_t factor);

// The difference of two Gaussian blurs (inner_sigma < outer_sigma, in plane pixels), with 0
// beyond the edges: about 0 on glass and inside large uniform tissue, a signed band along the
// outline, holes and folds.
[[nodiscard]] Plane band_pass(const Plane& plane, double inner_sigma, double outer_sigma);

// The turn of a plane: mirrored left-right about `centre_x` when `mirror`, then turned by
// `angle_degrees` counter-clockwise as seen (rows grow downwards) about (centre_x, centre_y), and
// laid so that the centre falls on the middle of an out_width × out_height plane. Bilinear, 0
// outside.
//
// A point p of the source lands at R(a) (M(p) − c) + c′, with M(x, y) = (2 c_x − x, y) when
// mirrored, R(a) (dx, dy) = (cos a dx + sin a dy, −sin a dx + cos a dy), c′ = (out_width / 2,
// out_height / 2).
[[nodiscard]] Plane turn_plane(const Plane& source, double centre_x, double centre_y, bool mirror,
                               double angle_degrees, std::uint32_t out_width,
                               std::uint32_t out_height);

// How far the tissue reaches from (centre_x, centre_y), in pixels: the largest distance from it to
// a corner of a tissue pixel; none when no pixel is tissue.
[[nodiscard]] std::optional<double> tissue_reach(std::span<const std::uint8_t> gray,
                                                 std::uint32_t width, std::uint32_t height,
                                                 std::uint8_t threshold, double centre_x,
                                                 double centre_y);

}  // namespace halvo::turn_search
