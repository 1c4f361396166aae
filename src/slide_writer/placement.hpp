#pragma once

#include <cstdint>
#include <optional>

// Where the moving slide's pixels go in the reference slide's level-0 frame: the rigid (or
// similar) map of level-0 points, and the two ways of carrying it out, exact for the eight
// right-angle orientations at unit scale and interpolated for any other map.
//
// Coordinates are continuous: x is the column, y the row, pixel i covers [i, i + 1), and the
// origin is the top-left corner of level 0.
namespace halvo::slide_writer {

// x' = a x + b y + c, y' = d x + e y + f: a moving level-0 point to its reference level-0 point.
struct Matrix {
  double a = 1;
  double b = 0;
  double c = 0;
  double d = 0;
  double e = 1;
  double f = 0;
};

// The matrix's inverse; none when the linear part is singular (or too close to it for the
// inverse to be finite) or a coefficient is not finite.
[[nodiscard]] std::optional<Matrix> invert(const Matrix& matrix);

struct Size {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// An orientation at unit scale carried out with exact pixel operations: first a left-right
// mirror when `mirror`, then `quarter_turns` quarter turns clockwise (as a slide viewer shows
// them, rows going down), and the result's top-left corner placed at (left, top) of the frame,
// the translation rounded to the nearest level-0 pixel (at most half a pixel off, plus what
// exact_placement's tolerance lets the linear part differ by).
struct ExactPlacement {
  bool mirror = false;
  int quarter_turns = 0;  // 0 to 3
  std::int64_t left = 0;
  std::int64_t top = 0;
};

// The exact placement of a slide of `input` size when the matrix's linear part is one of the
// eight signed permutations (within what moves no point of the slide by more than a hundredth of
// a pixel); none otherwise.
[[nodiscard]] std::optional<ExactPlacement> exact_placement(const Matrix& matrix, Size input);

// The same map in pixel-index coordinates, where pixel i sits at i (its centre) rather than
// covering [i, i + 1): the form of an interpolating transform that samples output pixel (X, Y)
// at the input point whose index-space image it is. The linear part is the matrix's; the
// translation gains half a pixel through the linear part and loses half a pixel.
[[nodiscard]] Matrix index_space(const Matrix& matrix);

}  // namespace halvo::slide_writer
