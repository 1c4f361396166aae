/*
 * Turns a colour image about its middle, optionally mirrored, and maps single points the same way.
 * The image is built backwards: each output pixel asks the mapping for its source point and
 * samples there, by plain copy for quarter turns and by cubic interpolation otherwise. Points are
 * mapped forwards with the same sines, cosines and output size, so they stay in step with the
 * image. Large images are split into two row ranges that run in parallel.
 */
#include "turn_search/turn_image.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <thread>

namespace halvo::turn_search {

namespace {

// Stands in for samples outside the source, so uncovered corners come out white.
constexpr std::uint8_t white = 255;
// Rows turned by one thread at least: below this, a second thread costs more than it saves.
constexpr std::size_t pixels_per_thread = std::size_t{1} << 20;

// Keys' cubic convolution weights (a = −0.5) of the four samples around a point at `t` ∈ [0, 1)
// past the second.
std::array<float, 4> cubic_weights(double t) {
  const double a = -0.5;
  // `near` covers distances up to 1 and `far` those from 1 to 2. At t = 0 the weights are 0, 1, 0,
  // 0; at t = 0.5 they are −0.0625, 0.5625, 0.5625, −0.0625.
  const auto near = [a](double x) { return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0; };
  const auto far = [a](double x) { return ((a * x - 5.0 * a) * x + 8.0 * a) * x - 4.0 * a; };
  return {static_cast<float>(far(1.0 + t)), static_cast<float>(near(t)),
          static_cast<float>(near(1.0 - t)), static_cast<float>(far(2.0 - t))};
}

struct Mapping {
  double cos_a;
  double sin_a;
  double centre_x;
  double centre_y;
  double out_centre_x;
  double out_centre_y;
  bool mirror;

  // The source point of the output point (x, y): the inverse turn, then the mirror.
  [[nodiscard]] std::pair<double, double> source(double x, double y) const {
    const double dx = x - out_centre_x;
    const double dy = y - out_centre_y;
    double sx = cos_a * dx - sin_a * dy + centre_x;
    const double sy = sin_a * dx + cos_a * dy + centre_y;
    // Undone last, because the forward direction mirrors first and turns afterwards.
    if (mirror) {
      sx = 2.0 * centre_x - sx;
    }
    return {sx, sy};
  }
};

// Writes only its own rows of `out` and reads nothing from it, so disjoint ranges can run at the
// same time.
void turn_rows(const RgbImage& source, RgbImage& out, const Mapping& mapping, bool exact,
               std::uint32_t row_begin, std::uint32_t row_end) {
  const auto last_col = static_cast<std::int64_t>(source.width) - 1;
  const auto last_row = static_cast<std::int64_t>(source.height) - 1;
  const auto sample = [&](std::int64_t r, std::int64_t c, int channel) -> float {
    if (r < 0 || c < 0 || r > last_row || c > last_col) {
      return white;
    }
    return source
        .rgb[(static_cast<std::size_t>(r) * source.width + static_cast<std::size_t>(c)) * 3 +
             static_cast<std::size_t>(channel)];
  };
  for (std::uint32_t row = row_begin; row < row_end; ++row) {
    std::uint8_t* target = out.rgb.data() + std::size_t{row} * out.width * 3;
    for (std::uint32_t col = 0; col < out.width; ++col, target += 3) {
      const auto [x, y] = mapping.source(col + 0.5, row + 0.5);
      const double u = x - 0.5;
      const double v = y - 0.5;
      // Under a quarter turn pixel centres land on pixel centres, so rounding picks the one
      // matching pixel and its value is copied unchanged.
      if (exact) {
        const auto c = static_cast<std::int64_t>(std::lround(u));
        const auto r = static_cast<std::int64_t>(std::lround(v));
        for (int channel = 0; channel < 3; ++channel) {
          target[channel] = static_cast<std::uint8_t>(sample(r, c, channel));
        }
        continue;
      }
      const double u0 = std::floor(u);
      const double v0 = std::floor(v);
      // The first of four samples around the point: u = 7.3 reads columns 6 to 9 with t = 0.3.
      const auto c0 = static_cast<std::int64_t>(u0) - 1;
      const auto r0 = static_cast<std::int64_t>(v0) - 1;
      // None of the sixteen samples touches the source, so the interpolation is skipped.
      if (c0 > last_col + 1 || r0 > last_row + 1 || c0 + 3 < -1 || r0 + 3 < -1) {
        target[0] = target[1] = target[2] = white;
        continue;
      }
      const std::array<float, 4> wx = cubic_weights(u - u0);
      const std::array<float, 4> wy = cubic_weights(v - v0);
      for (int channel = 0; channel < 3; ++channel) {
        float sum = 0.0F;
        for (int i = 0; i < 4; ++i) {
          float line = 0.0F;
          for (int j = 0; j < 4; ++j) {
            line += wx[static_cast<std::size_t>(j)] * sample(r0 + i, c0 + j, channel);
          }
          sum += wy[static_cast<std::size_t>(i)] * line;
        }
        // The negative outer weights can overshoot at sharp edges, and without the clamp such a
        // sum would wrap in the cast.
        target[channel] = static_cast<std::uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
      }
    }
  }
}

Mapping mapping_of(std::uint32_t width, std::uint32_t height, std::uint32_t out_width,
                   std::uint32_t out_height, const Turn& turn) {
  const double angle = turn.angle * std::numbers::pi / 180.0;
  double cos_a = std::cos(angle);
  double sin_a = std::sin(angle);
  // The cosine of 90° computes to a tiny nonzero number; rounding makes quarter turns use exactly
  // 0 and ±1.
  if (std::remainder(turn.angle, 90.0) == 0.0) {
    cos_a = std::round(cos_a);
    sin_a = std::round(sin_a);
  }
  return {cos_a, sin_a, width / 2.0, height / 2.0, out_width / 2.0, out_height / 2.0, turn.mirror};
}

}  // namespace

// Rounds to the nearest quarter turn, so 100° swaps width and height and 40° does not. The
// absolute value is needed because a negative odd number leaves −1.
bool swaps_sides(double angle_degrees) {
  return std::abs(static_cast<long>(std::lround(angle_degrees / 90.0))) % 2 == 1;
}

// The inverse of Mapping::source. In a 4 × 2 image turned by 90°, the top right corner (4, 0)
// lands on (0, 0) of the 2 × 4 result.
std::pair<double, double> turned_point(double x, double y, std::uint32_t width,
                                       std::uint32_t height, const Turn& turn) {
  const bool swapped = swaps_sides(turn.angle);
  const std::uint32_t out_width = swapped ? height : width;
  const std::uint32_t out_height = swapped ? width : height;
  const Mapping m = mapping_of(width, height, out_width, out_height, turn);
  if (m.mirror) {
    x = 2.0 * m.centre_x - x;
  }
  const double dx = x - m.centre_x;
  const double dy = y - m.centre_y;
  return {m.cos_a * dx + m.sin_a * dy + m.out_centre_x,
          -m.sin_a * dx + m.cos_a * dy + m.out_centre_y};
}

RgbImage turn_image(const RgbImage& source, const Turn& turn) {
  const bool swapped = swaps_sides(turn.angle);
  RgbImage out;
  out.width = swapped ? source.height : source.width;
  out.height = swapped ? source.width : source.height;
  // Sized before any thread starts, as both write into this one buffer.
  out.rgb.resize(std::size_t{out.width} * out.height * 3);
  const Mapping mapping = mapping_of(source.width, source.height, out.width, out.height, turn);
  // Must be the same test as in mapping_of, so that copying goes with the rounded sine and cosine.
  const bool exact = std::remainder(turn.angle, 90.0) == 0.0;
  const std::size_t pixels = std::size_t{out.width} * out.height;
  // Splits from 2 · 2²⁰ pixels on, giving each thread about 2²⁰ or more. An unknown thread count
  // is reported as 0 and also stays on one thread.
  if (pixels < 2 * pixels_per_thread || std::thread::hardware_concurrency() < 2) {
    turn_rows(source, out, mapping, exact, 0, out.height);
    return out;
  }
  const std::uint32_t half = out.height / 2;
  std::thread other([&] { turn_rows(source, out, mapping, exact, half, out.height); });
  turn_rows(source, out, mapping, exact, 0, half);
  // The other thread uses this function's locals by reference, so it must finish before they go
  // away.
  other.join();
  return out;
}

}  // namespace halvo::turn_search
