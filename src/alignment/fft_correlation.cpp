#include "alignment/fft_correlation.hpp"

#include <fftw3.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <new>
#include <thread>
#include <type_traits>
#include <variant>

#include "handles/release.hpp"

namespace halvo::alignment {

namespace {

// An uninitialised array for FFTW's SIMD code. Pages are first touched when the array is filled,
// never zeroed beforehand: on machines where a first touch is slow it costs more than the
// transform itself. Arrays are aligned to 2 MiB and offered to the kernel for huge pages, which
// makes first touches several times cheaper where transparent huge pages are enabled on request.
// Allocation failure ends the process as for any other allocation.
inline constexpr std::size_t huge_page_alignment = std::size_t{2} << 20;
struct AlignedDelete {
  void operator()(void* pointer) const noexcept {
    ::operator delete (pointer, std::align_val_t{huge_page_alignment});
  }
};
template <class T>
using AlignedArray = std::unique_ptr<T[], AlignedDelete>;

template <class T>
AlignedArray<T> allocate_aligned(std::size_t count) {
  const std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(T);
  void* memory = ::operator new (bytes, std::align_val_t{huge_page_alignment});
  if (bytes >= huge_page_alignment) {
    ::madvise(memory, bytes, MADV_HUGEPAGE);  // advice only: failure changes nothing
  }
  return AlignedArray<T>(static_cast<T*>(memory));
}

// FFTW's interface in each precision: the same calls with the prefix fftw_ (double) or fftwf_.
template <class Real>
struct Fftw;

template <>
struct Fftw<double> {
  using Complex = fftw_complex;
  using Plan =
      std::unique_ptr<std::remove_pointer_t<fftw_plan>, handles::Release<fftw_destroy_plan>>;
  static int init_threads() { return fftw_init_threads(); }
  static void plan_with_nthreads(int threads) { fftw_plan_with_nthreads(threads); }
  static fftw_plan plan_r2c(int rows, int cols, double* in, Complex* out, unsigned flags) {
    return fftw_plan_dft_r2c_2d(rows, cols, in, out, flags);
  }
  static fftw_plan plan_c2r(int rows, int cols, Complex* in, double* out, unsigned flags) {
    return fftw_plan_dft_c2r_2d(rows, cols, in, out, flags);
  }
  static void execute(const Plan& plan) { fftw_execute(plan.get()); }
  static void execute_r2c(const Plan& plan, double* in, Complex* out) {
    fftw_execute_dft_r2c(plan.get(), in, out);
  }
  static void execute_c2r(const Plan& plan, Complex* in, double* out) {
    fftw_execute_dft_c2r(plan.get(), in, out);
  }
};

template <>
struct Fftw<float> {
  using Complex = fftwf_complex;
  using Plan =
      std::unique_ptr<std::remove_pointer_t<fftwf_plan>, handles::Release<fftwf_destroy_plan>>;
  static int init_threads() { return fftwf_init_threads(); }
  static void plan_with_nthreads(int threads) { fftwf_plan_with_nthreads(threads); }
  static fftwf_plan plan_r2c(int rows, int cols, float* in, Complex* out, unsigned flags) {
    return fftwf_plan_dft_r2c_2d(rows, cols, in, out, flags);
  }
  static fftwf_plan plan_c2r(int rows, int cols, Complex* in, float* out, unsigned flags) {
    return fftwf_plan_dft_c2r_2d(rows, cols, in, out, flags);
  }
  static void execute(const Plan& plan) { fftwf_execute(plan.get()); }
  static void execute_r2c(const Plan& plan, float* in, Complex* out) {
    fftwf_execute_dft_r2c(plan.get(), in, out);
  }
  static void execute_c2r(const Plan& plan, Complex* in, float* out) {
    fftwf_execute_dft_c2r(plan.get(), in, out);
  }
};

inline constexpr std::uint32_t smooth_factors[] = {2, 3, 5, 7};
// Below this many points a transform takes microseconds and threads only add overhead.
inline constexpr std::size_t threaded_transform_points = std::size_t{1} << 18;
inline constexpr std::uint32_t word_bits = 64;

// The cores this process may run on: its CPU affinity, which a batch scheduler's job or taskset
// narrows to the cores it was given, else every core of the machine. More threads than cores
// only take turns on them.
unsigned usable_cores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof(cores), &cores) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&cores)));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

// FFTW's thread support is set up once per process and precision; planning then asks for as many
// threads as the process has cores. Plans are made and run from the calling thread only.
template <class Real>
int planner_threads(std::size_t points) {
  static const bool threads_ready = Fftw<Real>::init_threads() != 0;
  if (!threads_ready || points < threaded_transform_points) {
    return 1;
  }
  return static_cast<int>(usable_cores());
}

// Arrays from this size on are filled by two threads.
inline constexpr std::size_t parallel_fill_bytes = std::size_t{8} << 20;

// Runs work(0, half) on the calling thread and work(half, count) on a second one when `split`
// holds and a thread can be started; else work(0, count) on the calling thread.
template <class Work>
void in_two_halves(std::uint32_t count, bool split, const Work& work) {
  struct Upper {
    const Work* work;
    std::uint32_t first;
    std::uint32_t end;
    static void* run(void* argument) {
      const Upper& upper = *static_cast<const Upper*>(argument);
      (*upper.work)(upper.first, upper.end);
      return nullptr;
    }
  };
  const std::uint32_t half = count / 2;
  Upper upper{&work, half, count};
  pthread_t thread{};
  const bool started = split && ::pthread_create(&thread, nullptr, &Upper::run, &upper) == 0;
  work(0, started ? half : count);
  if (started) {
    ::pthread_join(thread, nullptr);
  }
}

bool is_smooth(std::uint32_t value) {
  for (const std::uint32_t factor : smooth_factors) {
    while (value % factor == 0) {
      value /= factor;
    }
  }
  return value == 1;
}

}  // namespace

std::uint32_t smooth_size(std::uint32_t minimum) {
  // Even sizes only: FFTW's real-to-complex transform of an odd length takes a much slower
  // algorithm, slower than the next even smooth size (docs/performance.md).
  std::uint32_t size = std::max(minimum, 2U);
  size += size % 2;
  while (!is_smooth(size)) {
    size += 2;
  }
  return size;
}

double single_precision_error_bound(std::uint32_t transform_rows, std::uint32_t transform_cols,
                                    std::uint64_t fixed_count, std::uint64_t moving_count) {
  // The error model of a fast transform (Higham, Accuracy and Stability of Numerical Algorithms,
  // 2nd ed., §24.1): a transform of L stages, each a set of small DFTs and twiddle factors
  // computed with relative error at most η, gives outputs ŷ of y = DFT(x) with
  //   componentwise  |ŷ_j − y_j| ≤ ε Σ_k |x_k|   and   normwise  ‖ŷ − y‖₂ ≤ ε ‖y‖₂,
  //   ε = (1 + η)^L − 1,
  // because every input reaches every output along one path of L stages whose factors have
  // modulus 1. For radix 2 with twiddles exact to μ ≤ u (u = 2^-24, single precision),
  // η = μ + γ4 (√2 + μ) ≈ 6.7 u. FFTW splits each dimension into codelets of radix 2 to 64
  // (factors 2, 3, 5, 7 for the smooth sizes used here), whose straight-line small DFTs err by
  // at most about 2 γ(⌈log2 r⌉ + 2) on top of their twiddles; the real-to-complex and
  // complex-to-real passes add one stage each. So this counts ⌈log2 p⌉ levels for every prime
  // factor p of each dimension, plus 2, and allows η = 16 u per level: more than twice the
  // radix-2 constant, and three times what a radix-3, 5 or 7 stage needs. The tests measure the
  // actual error against this bound on dense, sparse and adversarial masks.
  const auto levels_of = [](std::uint32_t extent) {
    int levels = 0;
    for (const std::uint32_t factor : smooth_factors) {
      while (extent % factor == 0) {
        extent /= factor;
        levels += std::bit_width(factor - 1);  // ⌈log2 factor⌉
      }
    }
    return levels + std::bit_width(extent);  // any other factor: generous, never reached
  };
  constexpr double u = 0x1p-24;
  const int levels = levels_of(transform_rows) + levels_of(transform_cols) + 2;
  const double eps = std::pow(1.0 + 16.0 * u, levels) - 1.0;
  const double product = std::sqrt(2.0) * 2.0 * u / (1.0 - 2.0 * u);  // √2 γ2: a complex product
  // With a = |F|, b = |M| set pixels and N = rows × cols points, Parseval gives ‖F‖₂ = √(N a),
  // ‖M‖₂ = √(N b) for the exact spectra, and the computed ones F̂ = F + δF, M̂ = M + δM satisfy
  // ‖δF‖₂ ≤ ε ‖F‖₂, ‖δM‖₂ ≤ ε ‖M‖₂. The computed product P̂ = conj(F̂) M̂ (1 + θ), |θ| ≤ √2 γ2,
  // differs from P = conj(F) M by, in 1-norm (Cauchy–Schwarz),
  //   ‖P̂ − P‖₁ ≤ ‖δF‖₂ ‖M̂‖₂ + ‖F‖₂ ‖δM‖₂ + √2 γ2 ‖F̂‖₂ ‖M̂‖₂
  //            ≤ N √(ab) (ε (1 + ε) + ε + √2 γ2 (1 + ε)²).
  // An exact inverse turns a spectrum error into at most its 1-norm at every lag, and the
  // computed inverse adds at most ε ‖P̂‖₁ ≤ ε N √(ab) (1 + ε)² (1 + √2 γ2) (componentwise).
  // The inverse is unnormalised, so dividing by N gives the bound on a value in counts.
  const double root =
      std::sqrt(static_cast<double>(fixed_count) * static_cast<double>(moving_count));
  const double growth = (1.0 + eps) * (1.0 + eps);
  return root * (eps * (1.0 + eps) + eps + product * growth + eps * growth * (1.0 + product));
}

namespace {

// The spectrum of one fixed mask and the plans of one transform size, in one precision. The
// transforms run in place: the real rows are padded to 2 (cols / 2 + 1) values, which then hold
// cols / 2 + 1 complex values each (FFTW's in-place real-to-complex layout). The plans are made on
// the fixed mask's array; the moving mask's array of each correlation is aligned the same way (to
// 2 MiB), so the plans run on it through FFTW's new-array execute.
template <class Real>
class Spectra {
 public:
  Spectra(const BitPlane& fixed, std::uint32_t rows, std::uint32_t cols)
      : rows_(rows),
        cols_(cols),
        padded_cols_(2 * (std::size_t{cols} / 2 + 1)),
        spectrum_size_(std::size_t{rows} * (cols / 2 + 1)),
        fixed_count_(fixed.set_count),
        fixed_spectrum_(allocate_aligned<std::complex<Real>>(spectrum_size_)) {
    // FFTW_ESTIMATE plans without touching the arrays, so filling them afterwards is safe.
    Fftw<Real>::plan_with_nthreads(planner_threads<Real>(std::size_t{rows} * cols));
    auto* values = reinterpret_cast<Real*>(fixed_spectrum_.get());
    auto* spectrum = reinterpret_cast<Complex*>(fixed_spectrum_.get());
    const auto plan_rows = static_cast<int>(rows);
    const auto plan_cols = static_cast<int>(cols);
    forward_.reset(Fftw<Real>::plan_r2c(plan_rows, plan_cols, values, spectrum, FFTW_ESTIMATE));
    inverse_.reset(Fftw<Real>::plan_c2r(plan_rows, plan_cols, spectrum, values,
                                        FFTW_ESTIMATE | FFTW_DESTROY_INPUT));
    if (!forward_ || !inverse_) {
      return;  // correlate() then reports every table as unusable
    }
    // The fixed mask is transformed in its own array, which then holds its spectrum.
    fill_from_mask(fixed, values);
    Fftw<Real>::execute(forward_);
  }

  [[nodiscard]] std::uint32_t rows() const { return rows_; }
  [[nodiscard]] std::uint32_t cols() const { return cols_; }

  [[nodiscard]] LagTable correlate(const BitPlane& moving, std::uint32_t lag_rows,
                                   std::uint32_t lag_cols) const {
    LagTable table;
    table.lag_rows = lag_rows;
    table.lag_cols = lag_cols;
    table.values.resize((2 * std::size_t{lag_rows} + 1) * (2 * std::size_t{lag_cols} + 1));
    if (!forward_ || !inverse_) {
      table.max_residue = std::numeric_limits<double>::infinity();
      return table;
    }
    // The moving mask's array lives for this correlation only: released before the caller goes
    // on to write its output, its pages serve the next large buffers.
    const AlignedArray<std::complex<Real>> moving_spectrum =
        allocate_aligned<std::complex<Real>>(spectrum_size_);
    auto* work = reinterpret_cast<Real*>(moving_spectrum.get());
    auto* work_spectrum = reinterpret_cast<Complex*>(moving_spectrum.get());
    fill_from_mask(moving, work);
    Fftw<Real>::execute_r2c(forward_, work, work_spectrum);
    // Correlation theorem: Σ F[x] M[x + d] has the spectrum conj(F̂) · M̂.
    std::complex<Real>* spectrum = moving_spectrum.get();
    const std::complex<Real>* fixed_spectrum = fixed_spectrum_.get();
    for (std::size_t i = 0; i < spectrum_size_; ++i) {
      spectrum[i] *= std::conj(fixed_spectrum[i]);
    }
    Fftw<Real>::execute_c2r(inverse_, work_spectrum, work);
    read_lags(work, moving.set_count, table);
    return table;
  }

 private:
  using Complex = typename Fftw<Real>::Complex;
  static constexpr bool single = std::is_same_v<Real, float>;

  // Reads the lags |dy| ≤ lag_rows, |dx| ≤ lag_cols of the inverse transform into the table as
  // whole counts. A double-precision table records how far its values lay from whole numbers; a
  // single-precision one gets its error bound. A negative value cannot come from counting: in
  // double precision it would be a broken transform (marked by the residue), in single precision
  // it is rounding error, and 0 is then closer to the exact count.
  void read_lags(const Real* work, std::uint64_t moving_count, LagTable& table) const {
    // FFTW's inverse is unnormalised: it returns rows × cols times the correlation.
    const double scale = 1.0 / (static_cast<double>(rows_) * cols_);
    std::size_t index = 0;
    double max_residue = 0.0;
    const auto rows = static_cast<std::int64_t>(rows_);
    const auto cols = static_cast<std::int64_t>(cols_);
    const auto lag_rows = std::int64_t{table.lag_rows};
    const auto lag_cols = std::int64_t{table.lag_cols};
    for (std::int64_t dy = -lag_rows; dy <= lag_rows; ++dy) {
      const Real* row = work + static_cast<std::size_t>((dy + rows) % rows) * padded_cols_;
      for (std::int64_t dx = -lag_cols; dx <= lag_cols; ++dx) {
        const double value = static_cast<double>(row[(dx + cols) % cols]) * scale;
        const double rounded = std::nearbyint(value);
        // std::max keeps its first argument when the other is NaN, so NaN is tested for here.
        const bool countable = std::isfinite(rounded) && (single || rounded >= 0.0);
        if (!countable) {
          max_residue = std::max(max_residue, std::numeric_limits<double>::infinity());
        } else if (!single) {
          max_residue = std::max(max_residue, std::abs(value - rounded));
        }
        table.values[index++] =
            countable && rounded > 0.0
                ? static_cast<std::uint32_t>(std::min(rounded, double{UINT32_MAX}))
                : 0U;
      }
    }
    table.max_residue = max_residue;
    if constexpr (single) {
      // The exact count is a whole number within the bound of the value, so the nearest whole
      // number lies within the bound rounded up; one more count covers the scaling above.
      const double bound =
          std::ceil(single_precision_error_bound(rows_, cols_, fixed_count_, moving_count)) + 1.0;
      table.error_bound = static_cast<std::uint32_t>(std::min(bound, double{UINT32_MAX}));
    }
  }

  // Writes the mask as 0 / 1 into the top-left corner of the rows × cols array `target`, zero
  // elsewhere, touching every value once. The first touch of a fresh array costs more than the
  // transform itself on some virtual machines, so a large array is filled, and so faulted in,
  // by two threads, a half each.
  void fill_from_mask(const BitPlane& mask, Real* target) const {
    const bool large = std::size_t{rows_} * padded_cols_ * sizeof(Real) >= parallel_fill_bytes;
    in_two_halves(rows_, large && usable_cores() > 1, [&](std::uint32_t first, std::uint32_t end) {
      fill_rows(mask, target, first, end);
    });
  }

  void fill_rows(const BitPlane& mask, Real* target, std::uint32_t first, std::uint32_t end) const {
    for (std::uint32_t r = first; r < end; ++r) {
      Real* row = target + r * padded_cols_;
      std::uint32_t c = 0;
      if (r < mask.height) {
        const std::uint64_t* words = mask.words.data() + std::size_t{r} * mask.words_per_row;
        for (; c < mask.width; ++c) {
          row[c] = static_cast<Real>((words[c / word_bits] >> (c % word_bits)) & 1U);
        }
      }
      std::fill(row + c, row + cols_, Real{0});
    }
  }

  std::uint32_t rows_ = 0;
  std::uint32_t cols_ = 0;
  std::size_t padded_cols_ = 0;    // values per row
  std::size_t spectrum_size_ = 0;  // complex values of a spectrum
  std::uint64_t fixed_count_ = 0;
  AlignedArray<std::complex<Real>> fixed_spectrum_;
  typename Fftw<Real>::Plan forward_;
  typename Fftw<Real>::Plan inverse_;
};

}  // namespace

struct MaskCorrelation::Transform {
  using Variant = std::variant<Spectra<float>, Spectra<double>>;

  static Variant make(const BitPlane& fixed, std::uint32_t rows, std::uint32_t cols,
                      TransformPrecision precision) {
    if (precision == TransformPrecision::single_precision) {
      return Variant(std::in_place_type<Spectra<float>>, fixed, rows, cols);
    }
    return Variant(std::in_place_type<Spectra<double>>, fixed, rows, cols);
  }

  Variant spectra;
};

MaskCorrelation::MaskCorrelation(const BitPlane& fixed, std::uint32_t transform_rows,
                                 std::uint32_t transform_cols, TransformPrecision precision)
    : transform_(std::make_unique<Transform>(
          Transform{Transform::make(fixed, transform_rows, transform_cols, precision)})) {}

MaskCorrelation::~MaskCorrelation() = default;
MaskCorrelation::MaskCorrelation(MaskCorrelation&&) noexcept = default;
MaskCorrelation& MaskCorrelation::operator=(MaskCorrelation&&) noexcept = default;

std::uint32_t MaskCorrelation::transform_rows() const {
  return std::visit([](const auto& spectra) { return spectra.rows(); }, transform_->spectra);
}

std::uint32_t MaskCorrelation::transform_cols() const {
  return std::visit([](const auto& spectra) { return spectra.cols(); }, transform_->spectra);
}

TransformPrecision MaskCorrelation::precision() const {
  return std::holds_alternative<Spectra<float>>(transform_->spectra)
             ? TransformPrecision::single_precision
             : TransformPrecision::double_precision;
}

LagTable MaskCorrelation::correlate(const BitPlane& moving, std::uint32_t lag_rows,
                                    std::uint32_t lag_cols) {
  return std::visit(
      [&](const auto& spectra) { return spectra.correlate(moving, lag_rows, lag_cols); },
      transform_->spectra);
}

}  // namespace halvo::alignment
