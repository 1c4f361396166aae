/*
 * Turns gray images into small float planes and prepares them for correlation. A threshold taken
 * from the histogram decides which pixels are tissue; the coverage plane counts them per block,
 * and can then be reduced further, band-passed and turned. Each step returns a new plane and
 * leaves its input alone. The bounds stored in a plane promise zeros outside them: turning narrows
 * them to where samples were written, the other steps keep the whole plane, and the sums over a
 * plane rely on them to skip empty parts.
 */
#include "turn_search/planes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace halvo::turn_search {

// Visits only the stored bounds, so a value left outside them would be missed. Rows add up in
// float, the total in double.
double Plane::squared_norm() const {
  double sum = 0.0;
  for (std::uint32_t row = row_begin; row < row_end; ++row) {
    const float* line = values.data() + std::size_t{row} * width;
    float line_sum = 0.0F;
    for (std::uint32_t col = col_begin; col < col_end; ++col) {
      line_sum += line[col] * line[col];
    }
    sum += line_sum;
  }
  return sum;
}

// Tries each level as the last one of the dark class, keeping running counts and sums so that both
// class means come from one pass over the histogram.
std::optional<std::uint8_t> tissue_threshold(std::span<const std::uint8_t> gray) {
  std::array<std::uint64_t, 256> histogram{};
  for (const std::uint8_t value : gray) {
    ++histogram[value];
  }
  double total_mass = 0.0;
  for (std::size_t level = 0; level < histogram.size(); ++level) {
    total_mass += static_cast<double>(level) * static_cast<double>(histogram[level]);
  }
  const auto total = static_cast<double>(gray.size());
  double below = 0.0;
  double below_mass = 0.0;
  double best_between = 0.0;
  std::optional<std::uint8_t> best;
  // Stops before level 255, which would leave no pixel above it.
  for (std::size_t level = 0; level + 1 < histogram.size(); ++level) {
    below += static_cast<double>(histogram[level]);
    below_mass += static_cast<double>(level) * static_cast<double>(histogram[level]);
    const double above = total - below;
    // Both classes need a pixel, or a mean would divide by 0. With an empty image or a single gray
    // level each step ends here and the result stays empty.
    if (below == 0.0 || above == 0.0) {
      continue;
    }
    const double difference = below_mass / below - (total_mass - below_mass) / above;
    // The variance between the classes times the squared pixel count, a constant factor that does
    // not move the maximum. Three pixels of 10 and one of 200 give 3 · 1 · 190² = 108300 at level
    // 10.
    const double between = below * above * difference * difference;
    // Strict, so the lowest of equal levels is kept: in that example levels 10 to 199 all tie and
    // 10 is returned.
    if (between > best_between) {
      best_between = between;
      best = static_cast<std::uint8_t>(level);
    }
  }
  return best;
}

Plane tissue_coverage(std::span<const std::uint8_t> gray, std::uint32_t width, std::uint32_t height,
                      std::uint8_t threshold, std::uint32_t factor) {
  // Rounded up so that a partial block gets a pixel: width 10 with factor 4 gives 3 columns.
  Plane plane((width + factor - 1) / factor, (height + factor - 1) / factor);
  std::vector<std::uint32_t> counts(plane.width);
  // Divides by the full block area even at the edge: with width 10 and factor 4 the last block has
  // 2 columns, so 4 rows full of tissue give 8 / 16 = 0.5.
  const float block = 1.0F / static_cast<float>(std::uint64_t{factor} * factor);
  for (std::uint32_t out_row = 0; out_row < plane.height; ++out_row) {
    std::fill(counts.begin(), counts.end(), 0U);
    const std::uint32_t row_end = std::min(height, (out_row + 1) * factor);
    for (std::uint32_t row = out_row * factor; row < row_end; ++row) {
      const std::uint8_t* line = gray.data() + std::size_t{row} * width;
      // `col` runs on from block to block and is not reset, so each pixel of the row is counted
      // once.
      for (std::uint32_t block_col = 0, col = 0; block_col < plane.width; ++block_col) {
        const std::uint32_t block_end = std::min(width, col + factor);
        std::uint32_t count = 0;
        for (; col < block_end; ++col) {
          count += line[col] <= threshold ? 1U : 0U;
        }
        counts[block_col] += count;
      }
    }
    float* out = plane.values.data() + std::size_t{out_row} * plane.width;
    for (std::uint32_t col = 0; col < plane.width; ++col) {
      out[col] = static_cast<float>(counts[col]) * block;
    }
  }
  return plane;
}

// Adds each pixel's share straight into its block, relying on the new plane starting at 0. Since
// blocks are always divided by their full area, reducing by 2 and then by 3 matches reducing by 6
// up to rounding.
Plane reduce(const Plane& plane, std::uint32_t factor) {
  Plane out((plane.width + factor - 1) / factor, (plane.height + factor - 1) / factor);
  const float block = 1.0F / static_cast<float>(std::uint64_t{factor} * factor);
  for (std::uint32_t row = 0; row < plane.height; ++row) {
    const float* line = plane.values.data() + std::size_t{row} * plane.width;
    float* target = out.values.data() + std::size_t{row / factor} * out.width;
    for (std::uint32_t col = 0; col < plane.width; ++col) {
      target[col / factor] += line[col] * block;
    }
  }
  return out;
}

namespace {

// Cut off at three sigmas, rounded up: sigma 1.5 gives radius 5 and 11 weights. Sigma must be
// above 0, since it divides.
std::vector<float> gaussian_kernel(double sigma) {
  const auto radius = static_cast<std::int64_t>(std::ceil(3.0 * sigma));
  std::vector<float> kernel(static_cast<std::size_t>(2 * radius + 1));
  double sum = 0.0;
  for (std::int64_t i = -radius; i <= radius; ++i) {
    const double weight = std::exp(-0.5 * static_cast<double>(i * i) / (sigma * sigma));
    kernel[static_cast<std::size_t>(i + radius)] = static_cast<float>(weight);
    sum += weight;
  }
  // Makes the cut-off weights sum to 1, so a uniform area keeps its value under any sigma and
  // cancels in the band-pass.
  for (float& weight : kernel) {
    weight = static_cast<float>(weight / sum);
  }
  return kernel;
}

// One pass of a separable blur along rows (step 1) or columns (step width), 0 beyond the edges.
void blur_along(const std::vector<float>& source, std::vector<float>& target, std::uint32_t width,
                std::uint32_t height, const std::vector<float>& kernel, bool along_rows) {
  const auto radius = static_cast<std::int64_t>(kernel.size() / 2);
  const std::int64_t length = along_rows ? width : height;
  const std::int64_t lines = along_rows ? height : width;
  // `step` leads to the next sample within a line and `line_step` to the start of the next line,
  // so one loop serves both directions.
  const std::int64_t step = along_rows ? 1 : width;
  const std::int64_t line_step = along_rows ? width : 1;
  for (std::int64_t line = 0; line < lines; ++line) {
    const float* in = source.data() + line * line_step;
    float* out = target.data() + line * line_step;
    for (std::int64_t i = 0; i < length; ++i) {
      // Drops the weights that would fall beyond the ends, which equals reading zeros there. At i
      // = 0 with radius 5, k runs from 0 to 5.
      const std::int64_t first = std::max<std::int64_t>(-radius, -i);
      const std::int64_t last = std::min<std::int64_t>(radius, length - 1 - i);
      float sum = 0.0F;
      for (std::int64_t k = first; k <= last; ++k) {
        sum += kernel[static_cast<std::size_t>(k + radius)] * in[(i + k) * step];
      }
      out[i * step] = sum;
    }
  }
}

// A Gaussian separates into two one-dimensional passes, costing 2 (2r + 1) products per pixel
// instead of (2r + 1)². The second buffer is needed because a pass still reads neighbours of
// samples it has already written.
std::vector<float> blur(const Plane& plane, double sigma) {
  const std::vector<float> kernel = gaussian_kernel(sigma);
  std::vector<float> across(plane.values.size());
  std::vector<float> out(plane.values.size());
  blur_along(plane.values, across, plane.width, plane.height, kernel, true);
  blur_along(across, out, plane.width, plane.height, kernel, false);
  return out;
}

}  // namespace

// The result keeps the whole plane as its bounds, since blurring spreads values past the input's
// own.
Plane band_pass(const Plane& plane, double inner_sigma, double outer_sigma) {
  Plane out(plane.width, plane.height);
  const std::vector<float> inner = blur(plane, inner_sigma);
  const std::vector<float> outer = blur(plane, outer_sigma);
  for (std::size_t i = 0; i < out.values.size(); ++i) {
    out.values[i] = inner[i] - outer[i];
  }
  return out;
}

namespace {

// The columns c of a row where a + b (c + 0.5) lies in [low, high), as [first, last): empty when
// none does.
std::pair<double, double> columns_within(double a, double b, double low, double high,
                                         double width) {
  // The value is the same in each column, so the row lies inside entirely or not at all.
  if (b == 0.0) {
    return a >= low && a < high ? std::make_pair(0.0, width) : std::make_pair(0.0, 0.0);
  }
  double from = (low - a) / b - 0.5;
  double to = (high - a) / b - 0.5;
  // A negative slope meets the upper limit first.
  if (from > to) {
    std::swap(from, to);
  }
  // Rounded outwards so that rounding errors lose no column; the caller must still test each one.
  // For a = −2.5, b = 1 and [0, 5) the result is [2, 8), although column 7 gives exactly 5.
  return {std::clamp(std::floor(from), 0.0, width), std::clamp(std::ceil(to) + 1.0, 0.0, width)};
}

}  // namespace

// Walks the output pixels and looks up the source point of each, so the output has no gaps at any
// angle.
Plane turn_plane(const Plane& source, double centre_x, double centre_y, bool mirror,
                 double angle_degrees, std::uint32_t out_width, std::uint32_t out_height) {
  // The source with a border of zeros: every bilinear sample inside the bordered plane reads
  // four stored values, and a point beyond it reads 0.
  constexpr std::uint32_t border = 1;
  const std::uint32_t width = source.width + 2 * border;
  const std::uint32_t height = source.height + 2 * border;
  std::vector<float> bordered(std::size_t{width} * height);
  for (std::uint32_t row = 0; row < source.height; ++row) {
    std::copy_n(source.values.data() + std::size_t{row} * source.width, source.width,
                bordered.data() + std::size_t{row + border} * width + border);
  }
  const double cx = centre_x + border;
  const double cy = centre_y + border;

  Plane out(out_width, out_height);
  // Starts with inverted bounds, which the minimum and maximum below shrink onto the rows and
  // columns in use.
  out.row_begin = out_height;
  out.row_end = 0;
  out.col_begin = out_width;
  out.col_end = 0;
  const double angle = angle_degrees * std::numbers::pi / 180.0;
  const double cos_a = std::cos(angle);
  const double sin_a = std::sin(angle);
  const double out_centre_x = out_width / 2.0;
  // With u, v the source point less half a pixel (pixel centres at whole numbers), along a row:
  // u = u0 + du (c + 0.5) and v = v0 + dv (c + 0.5).
  const double du = mirror ? -cos_a : cos_a;
  const double dv = sin_a;
  for (std::uint32_t row = 0; row < out_height; ++row) {
    const double dy = row + 0.5 - out_height / 2.0;
    double u0 = -cos_a * out_centre_x - sin_a * dy + cx;
    if (mirror) {
      // Reflects the start of the row about the centre, matching the negated `du`. It comes before
      // the half-pixel shift because the mirror applies to edge-based coordinates.
      u0 = 2.0 * cx - u0;
    }
    u0 -= 0.5;
    const double v0 = -sin_a * out_centre_x + cos_a * dy + cy - 0.5;
    // Columns whose point lies where all four samples are stored.
    const auto [u_first, u_last] =
        columns_within(u0, du, 0.0, width - 1.0, static_cast<double>(out_width));
    const auto [v_first, v_last] =
        columns_within(v0, dv, 0.0, height - 1.0, static_cast<double>(out_width));
    // The overlap of both ranges; when they are disjoint, first ≥ last and the row stays 0.
    const auto first = static_cast<std::uint32_t>(std::max(u_first, v_first));
    const auto last = static_cast<std::uint32_t>(std::min(u_last, v_last));
    float* target = out.values.data() + std::size_t{row} * out_width;
    bool any = false;
    for (std::uint32_t col = first; col < last; ++col) {
      const double u = u0 + du * (col + 0.5);
      const double v = v0 + dv * (col + 0.5);
      // Whole parts by truncation: the same as the floor where it matters, for u, v ≥ 0 (a point
      // a rounding error below 0 lies on the border's zeros).
      const auto c0 = static_cast<std::int64_t>(u);
      const auto r0 = static_cast<std::int64_t>(v);
      // The exact test for the widened column range: without it the samples to the right or below
      // could be read past the bordered plane.
      if (u < 0.0 || v < 0.0 || c0 + 1 >= width || r0 + 1 >= height) {
        continue;
      }
      const auto fu = static_cast<float>(u - static_cast<double>(c0));
      const auto fv = static_cast<float>(v - static_cast<double>(r0));
      const float* top_row = bordered.data() + static_cast<std::size_t>(r0) * width + c0;
      const float* bottom_row = top_row + width;
      const float top = top_row[0] + fu * (top_row[1] - top_row[0]);
      const float bottom = bottom_row[0] + fu * (bottom_row[1] - bottom_row[0]);
      target[col] = top + fv * (bottom - top);
      any = true;
    }
    if (any) {
      // Rows come in ascending order, so the latest one sets the end. The column range may include
      // skipped pixels, which are 0 and break no promise.
      out.row_begin = std::min(out.row_begin, row);
      out.row_end = row + 1;
      out.col_begin = std::min(out.col_begin, first);
      out.col_end = std::max(out.col_end, last);
    }
  }
  // No sample was written: the inverted bounds become an empty range at 0.
  if (out.row_begin >= out.row_end) {
    out.row_begin = out.row_end = out.col_begin = out.col_end = 0;
  }
  return out;
}

// Looks only at the outermost tissue pixels of each row, found by scanning inwards from both ends.
std::optional<double> tissue_reach(std::span<const std::uint8_t> gray, std::uint32_t width,
                                   std::uint32_t height, std::uint8_t threshold, double centre_x,
                                   double centre_y) {
  std::optional<double> reach;
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* line = gray.data() + std::size_t{row} * width;
    std::uint32_t first = 0;
    while (first < width && line[first] > threshold) {
      ++first;
    }
    if (first == width) {
      continue;
    }
    std::uint32_t last = width - 1;
    // Needs no lower limit, as the pixel at `first` is known to be tissue and ends the scan.
    while (line[last] > threshold) {
      --last;
    }
    // The farthest corner of a pixel of the row lies at one of the row's two ends.
    const double dy = std::max(std::abs(row - centre_y), std::abs(row + 1.0 - centre_y));
    // The right edge of a pixel is its index plus 1. With the centre at (5, 5) and tissue in
    // columns 2 to 9 of row 5, dx = 5 and dy = 1, a reach of about 5.1.
    const double dx = std::max(std::abs(first - centre_x), std::abs(last + 1.0 - centre_x));
    const double distance = std::hypot(dx, dy);
    reach = std::max(reach.value_or(0.0), distance);
  }
  return reach;
}

}  // namespace halvo::turn_search
