#include "slide_writer/placement.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace halvo::slide_writer {

namespace {

// A linear map with whole coefficients: x' = a x + b y, y' = d x + e y.
struct Linear {
  int a;
  int b;
  int d;
  int e;
};

Linear compose(const Linear& outer, const Linear& inner) {
  return {outer.a * inner.a + outer.b * inner.d, outer.a * inner.b + outer.b * inner.e,
          outer.d * inner.a + outer.e * inner.d, outer.d * inner.b + outer.e * inner.e};
}

// One quarter turn clockwise on screen (rows go down): (x, y) -> (-y, x).
constexpr Linear quarter_turn{0, -1, 1, 0};
constexpr Linear left_right_mirror{-1, 0, 0, 1};
constexpr Linear identity{1, 0, 0, 1};

// The largest whole number a translation is taken as: far beyond any frame, and exact in a
// double.
constexpr double farthest_translation = 4.0e15;

std::int64_t nearest_whole(double value) {
  return static_cast<std::int64_t>(
      std::floor(std::clamp(value, -farthest_translation, farthest_translation) + 0.5));
}

}  // namespace

std::optional<Matrix> invert(const Matrix& m) {
  const std::array coefficients{m.a, m.b, m.c, m.d, m.e, m.f};
  if (!std::all_of(coefficients.begin(), coefficients.end(),
                   [](double value) { return std::isfinite(value); })) {
    return std::nullopt;
  }
  const double determinant = m.a * m.e - m.b * m.d;
  if (determinant == 0.0 || !std::isfinite(1.0 / determinant)) {
    return std::nullopt;
  }
  Matrix inverse;
  inverse.a = m.e / determinant;
  inverse.b = -m.b / determinant;
  inverse.d = -m.d / determinant;
  inverse.e = m.a / determinant;
  inverse.c = -(inverse.a * m.c + inverse.b * m.f);
  inverse.f = -(inverse.d * m.c + inverse.e * m.f);
  const std::array inverted{inverse.a, inverse.b, inverse.c, inverse.d, inverse.e, inverse.f};
  if (!std::all_of(inverted.begin(), inverted.end(),
                   [](double value) { return std::isfinite(value); })) {
    return std::nullopt;
  }
  return inverse;
}

std::optional<ExactPlacement> exact_placement(const Matrix& matrix, Size input) {
  if (!std::isfinite(matrix.c) || !std::isfinite(matrix.f)) {
    return std::nullopt;
  }
  const auto width = static_cast<double>(input.width);
  const auto height = static_cast<double>(input.height);
  // How far the linear part may differ from a signed permutation: by what moves no point of
  // the slide by more than a hundredth of a pixel (a turn's sine and cosine as computed).
  constexpr double tolerance = 0.01;
  for (const bool mirror : {false, true}) {
    Linear linear = mirror ? left_right_mirror : identity;
    for (int turns = 0; turns < 4; ++turns, linear = compose(quarter_turn, linear)) {
      const double drift_x =
          std::abs(matrix.a - linear.a) * width + std::abs(matrix.b - linear.b) * height;
      const double drift_y =
          std::abs(matrix.d - linear.d) * width + std::abs(matrix.e - linear.e) * height;
      if (!(drift_x <= tolerance && drift_y <= tolerance)) {
        continue;
      }
      // The turned slide's top-left corner: the least x and y of its corners' images.
      const double corner_x = std::min(0, linear.a) * width + std::min(0, linear.b) * height;
      const double corner_y = std::min(0, linear.d) * width + std::min(0, linear.e) * height;
      return ExactPlacement{mirror, turns, nearest_whole(corner_x + matrix.c),
                            nearest_whole(corner_y + matrix.f)};
    }
  }
  return std::nullopt;
}

Matrix index_space(const Matrix& m) {
  Matrix shifted = m;
  shifted.c = m.c + 0.5 * (m.a + m.b) - 0.5;
  shifted.f = m.f + 0.5 * (m.d + m.e) - 0.5;
  return shifted;
}

}  // namespace halvo::slide_writer
