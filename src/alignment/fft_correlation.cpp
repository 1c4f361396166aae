#include "alignment/fft_correlation.hpp"

#include <fftw3.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <new>
#include <thread>
#include <type_traits>

#include "handles/release.hpp"

namespace halvo::alignment {

namespace {

using FftwPlan =
    std::unique_ptr<std::remove_pointer_t<fftw_plan>, handles::Release<fftw_destroy_plan>>;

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

inline constexpr std::uint32_t smooth_factors[] = {2, 3, 5, 7};
// Below this many points a transform takes microseconds and threads only add overhead.
inline constexpr std::size_t threaded_transform_points = std::size_t{1} << 18;
inline constexpr std::uint32_t word_bits = 64;

// FFTW's thread support is set up once per process; planning then asks for as many threads as
// the machine has cores. Plans are made and run from the calling thread only.
int planner_threads(std::size_t points) {
  static const bool threads_ready = fftw_init_threads() != 0;
  if (!threads_ready || points < threaded_transform_points) {
    return 1;
  }
  return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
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

// The transforms run in place: the real rows are padded to 2 (cols / 2 + 1) doubles, which then
// hold cols / 2 + 1 complex values each (FFTW's in-place real-to-complex layout). The plans are
// made on the fixed mask's array; the moving mask's array of each correlation is aligned the same
// way (to 2 MiB), so the plans run on it through FFTW's new-array execute.
struct MaskCorrelation::Transform {
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
  std::size_t padded_cols = 0;    // doubles per row
  std::size_t spectrum_size = 0;  // complex values of a spectrum
  AlignedArray<std::complex<double>> fixed_spectrum;
  FftwPlan forward;
  FftwPlan inverse;

  // Writes the mask as 0.0 / 1.0 into the top-left corner of the rows × cols array `target`,
  // zero elsewhere, touching every value once. The first touch of a fresh array costs more than
  // the transform itself on some virtual machines, so a large array is filled, and so faulted in,
  // by two threads, a half each.
  void fill_from_mask(const BitPlane& mask, double* target) const {
    const bool large = std::size_t{rows} * padded_cols * sizeof(double) >= parallel_fill_bytes;
    in_two_halves(
        rows, large && std::thread::hardware_concurrency() > 1,
        [&](std::uint32_t first, std::uint32_t end) { fill_rows(mask, target, first, end); });
  }

  void fill_rows(const BitPlane& mask, double* target, std::uint32_t first,
                 std::uint32_t end) const {
    for (std::uint32_t r = first; r < end; ++r) {
      double* row = target + r * padded_cols;
      std::uint32_t c = 0;
      if (r < mask.height) {
        const std::uint64_t* words = mask.words.data() + std::size_t{r} * mask.words_per_row;
        for (; c < mask.width; ++c) {
          row[c] = static_cast<double>((words[c / word_bits] >> (c % word_bits)) & 1U);
        }
      }
      std::fill(row + c, row + cols, 0.0);
    }
  }
};

MaskCorrelation::MaskCorrelation(const BitPlane& fixed, std::uint32_t transform_rows,
                                 std::uint32_t transform_cols)
    : transform_(std::make_unique<Transform>()) {
  Transform& t = *transform_;
  t.rows = transform_rows;
  t.cols = transform_cols;
  const std::size_t complex_cols = t.cols / 2 + 1;
  t.padded_cols = 2 * complex_cols;
  t.spectrum_size = t.rows * complex_cols;
  t.fixed_spectrum = allocate_aligned<std::complex<double>>(t.spectrum_size);
  // FFTW_ESTIMATE plans without touching the arrays, so filling them afterwards is safe.
  fftw_plan_with_nthreads(planner_threads(std::size_t{t.rows} * t.cols));
  const auto rows = static_cast<int>(t.rows);
  const auto cols = static_cast<int>(t.cols);
  auto* values = reinterpret_cast<double*>(t.fixed_spectrum.get());
  auto* spectrum = reinterpret_cast<fftw_complex*>(t.fixed_spectrum.get());
  t.forward.reset(fftw_plan_dft_r2c_2d(rows, cols, values, spectrum, FFTW_ESTIMATE));
  t.inverse.reset(
      fftw_plan_dft_c2r_2d(rows, cols, spectrum, values, FFTW_ESTIMATE | FFTW_DESTROY_INPUT));
  if (!t.forward || !t.inverse) {
    return;  // correlate() then reports every table as unusable
  }
  // The fixed mask is transformed in its own array, which then holds its spectrum.
  t.fill_from_mask(fixed, values);
  fftw_execute(t.forward.get());
}

MaskCorrelation::~MaskCorrelation() = default;
MaskCorrelation::MaskCorrelation(MaskCorrelation&&) noexcept = default;
MaskCorrelation& MaskCorrelation::operator=(MaskCorrelation&&) noexcept = default;

std::uint32_t MaskCorrelation::transform_rows() const { return transform_->rows; }
std::uint32_t MaskCorrelation::transform_cols() const { return transform_->cols; }

LagTable MaskCorrelation::correlate(const BitPlane& moving, std::uint32_t lag_rows,
                                    std::uint32_t lag_cols) {
  const Transform& t = *transform_;
  LagTable table;
  table.lag_rows = lag_rows;
  table.lag_cols = lag_cols;
  table.values.resize((2 * std::size_t{lag_rows} + 1) * (2 * std::size_t{lag_cols} + 1));
  if (!t.forward || !t.inverse) {
    table.max_residue = std::numeric_limits<double>::infinity();
    return table;
  }
  // The moving mask's array lives for this correlation only: released before the caller goes on
  // to write its output, its pages serve the next large buffers.
  const AlignedArray<std::complex<double>> moving_spectrum =
      allocate_aligned<std::complex<double>>(t.spectrum_size);
  auto* work = reinterpret_cast<double*>(moving_spectrum.get());
  auto* work_spectrum = reinterpret_cast<fftw_complex*>(moving_spectrum.get());
  t.fill_from_mask(moving, work);
  fftw_execute_dft_r2c(t.forward.get(), work, work_spectrum);
  // Correlation theorem: Σ F[x] M[x + d] has the spectrum conj(F̂) · M̂.
  std::complex<double>* spectrum = moving_spectrum.get();
  const std::complex<double>* fixed_spectrum = t.fixed_spectrum.get();
  for (std::size_t i = 0; i < t.spectrum_size; ++i) {
    spectrum[i] *= std::conj(fixed_spectrum[i]);
  }
  fftw_execute_dft_c2r(t.inverse.get(), work_spectrum, work);

  // FFTW's inverse is unnormalised: it returns rows × cols times the correlation.
  const double scale = 1.0 / (static_cast<double>(t.rows) * t.cols);
  std::size_t index = 0;
  double max_residue = 0.0;
  const auto rows = static_cast<std::int64_t>(t.rows);
  const auto cols = static_cast<std::int64_t>(t.cols);
  for (std::int64_t dy = -std::int64_t{lag_rows}; dy <= std::int64_t{lag_rows}; ++dy) {
    const double* row = work + static_cast<std::size_t>((dy + rows) % rows) * t.padded_cols;
    for (std::int64_t dx = -std::int64_t{lag_cols}; dx <= std::int64_t{lag_cols}; ++dx) {
      const double value = row[(dx + cols) % cols] * scale;
      const double rounded = std::nearbyint(value);
      max_residue = std::max(max_residue, std::abs(value - rounded));
      // A negative or non-finite value cannot come from counting; it would be a broken
      // transform, and the residue marks the table as unusable (std::max keeps its first
      // argument when the other is NaN, so NaN is tested for here).
      const bool countable = std::isfinite(rounded) && rounded >= 0.0;
      if (!countable) {
        max_residue = std::max(max_residue, 1.0);
      }
      table.values[index++] = countable ? static_cast<std::uint32_t>(rounded) : 0U;
    }
  }
  table.max_residue = max_residue;
  return table;
}

}  // namespace halvo::alignment
