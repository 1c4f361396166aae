#include "alignment/fft_correlation.hpp"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <new>
#include <thread>
#include <type_traits>

namespace halvo::alignment {

namespace {

template <auto release>
struct Release {
  template <class T>
  void operator()(T* pointer) const noexcept {
    if (pointer != nullptr) {
      release(pointer);
    }
  }
};
using FftwPlan = std::unique_ptr<std::remove_pointer_t<fftw_plan>, Release<fftw_destroy_plan>>;

// Buffers aligned for FFTW's SIMD code paths. They grow through std::vector, so an exhausted
// memory ends the process as any other allocation does.
inline constexpr std::size_t simd_alignment = 64;
template <class T>
struct SimdAllocator {
  using value_type = T;
  SimdAllocator() = default;
  template <class U>
  explicit SimdAllocator(const SimdAllocator<U>& /*other*/) noexcept {}
  T* allocate(std::size_t count) {
    return static_cast<T*>(::operator new (count * sizeof(T), std::align_val_t{simd_alignment}));
  }
  void deallocate(T* pointer, std::size_t /*count*/) noexcept {
    ::operator delete (pointer, std::align_val_t{simd_alignment});
  }
  friend bool operator==(const SimdAllocator&, const SimdAllocator&) { return true; }
};
using RealArray = std::vector<double, SimdAllocator<double>>;
// std::complex<double> has the layout of fftw_complex, as the FFTW manual guarantees.
using ComplexArray = std::vector<std::complex<double>, SimdAllocator<std::complex<double>>>;

inline constexpr std::uint32_t smooth_factors[] = {2, 3, 5, 7};
// Below this many points a transform takes microseconds and threads only add overhead.
inline constexpr std::size_t threaded_transform_points = std::size_t{1} << 18;
inline constexpr std::uint32_t word_bits = 64;

fftw_complex* as_fftw(std::complex<double>* values) {
  return reinterpret_cast<fftw_complex*>(values);
}

// FFTW's thread support is set up once per process; planning then asks for as many threads as
// the machine has cores. Plans are made and run from the calling thread only.
int planner_threads(std::size_t points) {
  static const bool threads_ready = fftw_init_threads() != 0;
  if (!threads_ready || points < threaded_transform_points) {
    return 1;
  }
  return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

bool is_smooth(std::uint32_t value) {
  for (const std::uint32_t factor : smooth_factors) {
    while (value % factor == 0) {
      value /= factor;
    }
  }
  return value == 1;
}

// Writes the mask as 0.0 / 1.0 into the top-left corner of a rows × cols array, zero elsewhere.
void fill_from_mask(const BitPlane& mask, double* target, std::uint32_t rows, std::uint32_t cols) {
  std::fill(target, target + std::size_t{rows} * cols, 0.0);
  for (std::uint32_t r = 0; r < mask.height; ++r) {
    const std::uint64_t* words = mask.words.data() + std::size_t{r} * mask.words_per_row;
    double* row = target + std::size_t{r} * cols;
    for (std::uint32_t j = 0; j < mask.words_per_row; ++j) {
      for (std::uint64_t word = words[j]; word != 0; word &= word - 1) {
        row[j * word_bits + static_cast<std::uint32_t>(std::countr_zero(word))] = 1.0;
      }
    }
  }
}

}  // namespace

std::uint32_t smooth_size(std::uint32_t minimum) {
  std::uint32_t size = std::max(minimum, 1U);
  while (!is_smooth(size)) {
    ++size;
  }
  return size;
}

struct MaskCorrelation::Transform {
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
  std::size_t spectrum_size = 0;
  RealArray real;
  ComplexArray spectrum;
  ComplexArray fixed_spectrum;
  FftwPlan forward;
  FftwPlan inverse;
};

MaskCorrelation::MaskCorrelation(const BitPlane& fixed, std::uint32_t transform_rows,
                                 std::uint32_t transform_cols)
    : transform_(std::make_unique<Transform>()) {
  Transform& t = *transform_;
  t.rows = transform_rows;
  t.cols = transform_cols;
  const std::size_t points = std::size_t{t.rows} * t.cols;
  t.spectrum_size = std::size_t{t.rows} * (t.cols / 2 + 1);
  t.real.resize(points);
  t.spectrum.resize(t.spectrum_size);
  t.fixed_spectrum.resize(t.spectrum_size);
  // FFTW_ESTIMATE plans without touching the arrays, so filling them afterwards is safe, and the
  // plan can also run on the other arrays of the same alignment (fftw_execute_dft_r2c).
  fftw_plan_with_nthreads(planner_threads(points));
  const auto rows = static_cast<int>(t.rows);
  const auto cols = static_cast<int>(t.cols);
  t.forward.reset(
      fftw_plan_dft_r2c_2d(rows, cols, t.real.data(), as_fftw(t.spectrum.data()), FFTW_ESTIMATE));
  t.inverse.reset(fftw_plan_dft_c2r_2d(rows, cols, as_fftw(t.spectrum.data()), t.real.data(),
                                       FFTW_ESTIMATE | FFTW_DESTROY_INPUT));
  if (!t.forward || !t.inverse) {
    return;  // correlate() then reports every table as unusable
  }
  fill_from_mask(fixed, t.real.data(), t.rows, t.cols);
  fftw_execute_dft_r2c(t.forward.get(), t.real.data(), as_fftw(t.fixed_spectrum.data()));
}

MaskCorrelation::~MaskCorrelation() = default;
MaskCorrelation::MaskCorrelation(MaskCorrelation&&) noexcept = default;
MaskCorrelation& MaskCorrelation::operator=(MaskCorrelation&&) noexcept = default;

std::uint32_t MaskCorrelation::transform_rows() const { return transform_->rows; }
std::uint32_t MaskCorrelation::transform_cols() const { return transform_->cols; }

LagTable MaskCorrelation::correlate(const BitPlane& moving, std::uint32_t lag_rows,
                                    std::uint32_t lag_cols) {
  Transform& t = *transform_;
  LagTable table;
  table.lag_rows = lag_rows;
  table.lag_cols = lag_cols;
  table.values.resize((2 * std::size_t{lag_rows} + 1) * (2 * std::size_t{lag_cols} + 1));
  if (!t.forward || !t.inverse) {
    table.max_residue = std::numeric_limits<double>::infinity();
    return table;
  }
  fill_from_mask(moving, t.real.data(), t.rows, t.cols);
  fftw_execute(t.forward.get());
  // Correlation theorem: Σ F[x] M[x + d] has the spectrum conj(F̂) · M̂.
  std::complex<double>* spectrum = t.spectrum.data();
  const std::complex<double>* fixed_spectrum = t.fixed_spectrum.data();
  for (std::size_t i = 0; i < t.spectrum_size; ++i) {
    spectrum[i] *= std::conj(fixed_spectrum[i]);
  }
  fftw_execute(t.inverse.get());

  // FFTW's inverse is unnormalised: it returns rows × cols times the correlation.
  const double scale = 1.0 / (static_cast<double>(t.rows) * t.cols);
  std::size_t index = 0;
  double max_residue = 0.0;
  const auto rows = static_cast<std::int64_t>(t.rows);
  const auto cols = static_cast<std::int64_t>(t.cols);
  for (std::int64_t dy = -std::int64_t{lag_rows}; dy <= std::int64_t{lag_rows}; ++dy) {
    const double* row = t.real.data() + ((dy + rows) % rows) * cols;
    for (std::int64_t dx = -std::int64_t{lag_cols}; dx <= std::int64_t{lag_cols}; ++dx) {
      const double value = row[(dx + cols) % cols] * scale;
      const double rounded = std::nearbyint(value);
      max_residue = std::max(max_residue, std::abs(value - rounded));
      // A negative value cannot come from counting; it would be a broken transform, and the
      // residue marks the table as unusable.
      if (rounded < 0.0) {
        max_residue = std::max(max_residue, 1.0);
      }
      table.values[index++] = rounded < 0.0 ? 0U : static_cast<std::uint32_t>(rounded);
    }
  }
  table.max_residue = max_residue;
  return table;
}

}  // namespace halvo::alignment
