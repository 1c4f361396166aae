/*
 * Finds the displacement at which a moving plane correlates most strongly with a fixed one. The
 * exhaustive route keeps zero-padded FFTW buffers, two plans and the fixed plane's spectrum from
 * construction on; each search loads a moving plane, multiplies spectra, transforms back and scans
 * the result. The local route climbs from a given start and sums products directly, so it needs no
 * transform. Both refine the value they find with the same parabola, while the displacement stays
 * in whole pixels.
 */
#include "turn_search/plane_correlation.hpp"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <complex>
#include <limits>
#include <map>
#include <utility>

#include "alignment/fft_correlation.hpp"

namespace halvo::turn_search {

namespace {

// The peak of a parabola through (−1, minus), (0, centre), (1, plus), or `centre` when the three do
// not bend down.
double parabola_peak(double minus, double centre, double plus) {
  // The second difference, negative at a peak. For 1, 3, 2 it is −3, the offset is 0.5 · (−1) / −3
  // ≈ 0.17 and the refined value 3 + 0.25 · 0.17 ≈ 3.04.
  const double bend = minus - 2.0 * centre + plus;
  // Also keeps a flat triple, whose bend is 0, from reaching the division below.
  if (bend >= 0.0) {
    return centre;
  }
  const double offset = std::clamp(0.5 * (minus - plus) / bend, -0.5, 0.5);
  return centre - 0.25 * (minus - plus) * offset;
}

// Owns memory from fftwf_malloc, which is aligned for FFTW's vector code and must go back through
// fftwf_free. At least one element is requested, so null means a failed allocation. Copying is off
// because two owners would free the same block.
struct FloatBuffer {
  float* data = nullptr;
  explicit FloatBuffer(std::size_t count)
      : data(static_cast<float*>(fftwf_malloc(sizeof(float) * std::max<std::size_t>(count, 1)))) {
    if (data == nullptr) {
      throw std::bad_alloc();
    }
  }
  ~FloatBuffer() { fftwf_free(data); }
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;
};

struct ComplexBuffer {
  fftwf_complex* data = nullptr;
  explicit ComplexBuffer(std::size_t count)
      : data(static_cast<fftwf_complex*>(
            fftwf_malloc(sizeof(fftwf_complex) * std::max<std::size_t>(count, 1)))) {
    if (data == nullptr) {
      throw std::bad_alloc();
    }
  }
  ~ComplexBuffer() { fftwf_free(data); }
  ComplexBuffer(const ComplexBuffer&) = delete;
  ComplexBuffer& operator=(const ComplexBuffer&) = delete;
};

}  // namespace

// The initialisers build on each other in declaration order: the sizes must stay declared before
// the buffers that are allocated from them.
struct PlaneCorrelation::State {
  // The caller's plane must outlive this object. Its values are read during construction only;
  // later searches read just its width and height.
  const Plane& fixed;
  std::uint32_t moving_width;
  std::uint32_t moving_height;
  std::uint32_t rows;  // transform size, free of wrap-around for every overlapping displacement
  std::uint32_t cols;
  // A real input's spectrum is conjugate-symmetric, so FFTW stores only half of each row: 12
  // columns give 7.
  std::size_t spectrum_cols;
  FloatBuffer real;
  ComplexBuffer spectrum;
  ComplexBuffer fixed_spectrum;
  fftwf_plan forward = nullptr;
  fftwf_plan backward = nullptr;

  State(const Plane& fixed_plane, std::uint32_t width, std::uint32_t height)
      : fixed(fixed_plane),
        moving_width(width),
        moving_height(height),
        rows(alignment::smooth_size(fixed_plane.height + height)),
        cols(alignment::smooth_size(fixed_plane.width + width)),
        spectrum_cols(cols / 2 + 1),
        real(std::size_t{rows} * cols),
        spectrum(rows * spectrum_cols),
        fixed_spectrum(rows * spectrum_cols) {
    // The plans are tied to these arrays: input goes through `real`, and the spectrum appears in
    // `spectrum`.
    forward = fftwf_plan_dft_r2c_2d(static_cast<int>(rows), static_cast<int>(cols), real.data,
                                    spectrum.data, FFTW_ESTIMATE);
    backward = fftwf_plan_dft_c2r_2d(static_cast<int>(rows), static_cast<int>(cols), spectrum.data,
                                     real.data, FFTW_ESTIMATE);
    if (forward == nullptr || backward == nullptr) {
      throw std::bad_alloc();
    }
    load(fixed);
    fftwf_execute(forward);
    // Kept apart because each search overwrites `spectrum`, first with the moving plane's
    // transform and then with the product.
    std::copy_n(&spectrum.data[0][0], 2 * rows * spectrum_cols, &fixed_spectrum.data[0][0]);
  }
  ~State() {
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(backward);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void load(const Plane& plane) {
    // Clears what the last backward transform left; the padding must be 0 or stale values would
    // enter the correlation. Rows outside the plane's bounds are 0 already and need no copy.
    std::fill_n(real.data, std::size_t{rows} * cols, 0.0F);
    for (std::uint32_t row = plane.row_begin; row < plane.row_end; ++row) {
      std::copy_n(plane.values.data() + std::size_t{row} * plane.width, plane.width,
                  real.data + std::size_t{row} * cols);
    }
  }

  // Negative displacements sit at the far end of the cyclic result: with 12 rows, dy = −2 is read
  // from row 10.
  [[nodiscard]] float at(std::int64_t dy, std::int64_t dx) const {
    const std::int64_t r = dy < 0 ? dy + rows : dy;
    const std::int64_t c = dx < 0 ? dx + cols : dx;
    return real.data[static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(c)];
  }
};

PlaneCorrelation::PlaneCorrelation(const Plane& fixed, std::uint32_t moving_width,
                                   std::uint32_t moving_height)
    : state_(std::make_unique<State>(fixed, moving_width, moving_height)) {}
// Defaulted here, where State is complete, as unique_ptr needs to delete it.
PlaneCorrelation::~PlaneCorrelation() = default;
PlaneCorrelation::PlaneCorrelation(PlaneCorrelation&&) noexcept = default;
PlaneCorrelation& PlaneCorrelation::operator=(PlaneCorrelation&&) noexcept = default;

const Plane& PlaneCorrelation::fixed() const { return state_->fixed; }

// Works in the shared buffers, so calls on one object must not overlap in time.
Peak PlaneCorrelation::best(const Plane& moving) {
  State& s = *state_;
  s.load(moving);
  fftwf_execute(s.forward);
  // value(k) = Σ fixed[n + k] moving[n]: the fixed spectrum times the moving one's conjugate.
  const float scale = 1.0F / static_cast<float>(std::size_t{s.rows} * s.cols);
  // FFTW leaves its transforms unnormalised: forward and back multiply by rows · cols, which
  // `scale` undoes.
  for (std::size_t i = 0; i < s.rows * s.spectrum_cols; ++i) {
    const std::complex<float> f(s.fixed_spectrum.data[i][0], s.fixed_spectrum.data[i][1]);
    const std::complex<float> m(s.spectrum.data[i][0], -s.spectrum.data[i][1]);
    const std::complex<float> product = f * m * scale;
    s.spectrum.data[i][0] = product.real();
    s.spectrum.data[i][1] = product.imag();
  }
  fftwf_execute(s.backward);
  Peak peak{-std::numeric_limits<double>::infinity(), 0, 0};
  // The first displacement with one row still overlapping: a moving plane 3 rows high starts at
  // −2.
  const std::int64_t first_row = -static_cast<std::int64_t>(moving.height) + 1;
  const std::int64_t first_col = -static_cast<std::int64_t>(moving.width) + 1;
  for (std::int64_t dy = first_row; dy < static_cast<std::int64_t>(s.fixed.height); ++dy) {
    for (std::int64_t dx = first_col; dx < static_cast<std::int64_t>(s.fixed.width); ++dx) {
      const double value = s.at(dy, dx);
      // Strict, so among equal values the first in row order wins.
      if (value > peak.value) {
        peak = {value, dy, dx};
      }
    }
  }
  const double centre = peak.value;
  // Each axis's refined value already contains the centre, so their sum counts it twice and one is
  // taken off.
  peak.value = parabola_peak(s.at(peak.row - 1, peak.col), centre, s.at(peak.row + 1, peak.col)) +
               parabola_peak(s.at(peak.row, peak.col - 1), centre, s.at(peak.row, peak.col + 1)) -
               centre;
  return peak;
}

namespace {

// One value of the same correlation, summed over the overlap only. With dy = −2 the rows start at
// 2 or later, so that y + dy is not negative; without overlap the loops do not run and the result
// is 0.
double direct_value(const Plane& fixed, const Plane& moving, std::int64_t dy, std::int64_t dx) {
  // Over the moving plane's values that may not be 0 and lie on the fixed plane.
  const std::int64_t row_begin = std::max<std::int64_t>(moving.row_begin, -dy);
  const std::int64_t row_end =
      std::min<std::int64_t>(moving.row_end, static_cast<std::int64_t>(fixed.height) - dy);
  const std::int64_t col_begin = std::max<std::int64_t>(moving.col_begin, -dx);
  const std::int64_t col_end =
      std::min<std::int64_t>(moving.col_end, static_cast<std::int64_t>(fixed.width) - dx);
  double sum = 0.0;
  for (std::int64_t y = row_begin; y < row_end; ++y) {
    const float* m = moving.values.data() + y * moving.width;
    const float* f = fixed.values.data() + (y + dy) * fixed.width + dx;
    // Rows are summed in float and their totals in double, which keeps rounding errors from
    // building up over the plane.
    float line = 0.0F;
    for (std::int64_t x = col_begin; x < col_end; ++x) {
      line += f[x] * m[x];
    }
    sum += line;
  }
  return sum;
}

}  // namespace

Peak local_peak(const Plane& fixed, const Plane& moving, std::int64_t row, std::int64_t col,
                int moves) {
  // A climb over the four neighbours of each position, each value summed once.
  std::map<std::pair<std::int64_t, std::int64_t>, double> known;
  // The placeholder 0 is replaced at once when the position is new. After a step the new centre
  // and the old one are known, so at most three sums remain.
  const auto value = [&](std::int64_t dy, std::int64_t dx) {
    const auto [at, added] = known.try_emplace({dy, dx}, 0.0);
    if (added) {
      at->second = direct_value(fixed, moving, dy, dx);
    }
    return at->second;
  };
  for (int move = 0;; ++move) {
    const double centre = value(row, col);
    const double up = value(row - 1, col);
    const double down = value(row + 1, col);
    const double left = value(row, col - 1);
    const double right = value(row, col + 1);
    const double best = std::max({up, down, left, right});
    if (best <= centre || move == moves) {
      if (best > centre) {
        return {best, row, col};
      }
      return {parabola_peak(up, centre, down) + parabola_peak(left, centre, right) - centre, row,
              col};
    }
    // Reached only when a neighbour is strictly larger, so the climb cannot circle. Ties are taken
    // in the order up, down, left, right.
    if (best == up) {
      --row;
    } else if (best == down) {
      ++row;
    } else if (best == left) {
      --col;
    } else {
      ++col;
    }
  }
}

}  // namespace halvo::turn_search
