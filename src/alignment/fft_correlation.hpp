#pragma once

// Exact cross-correlation of two binary masks of the same size through real-to-complex FFTs in
// double precision (FFTW). The masks hold 0 and 1, so every correlation value is a whole count of
// at most 4999 × 4999 < 2^25; the transform's rounding error at these sizes is of the order of
// 1e-7, far below the 0.5 that rounding to the nearest integer tolerates. Each table records the
// largest distance of a value from its integer, so a caller can refuse a table that is not clean.
#include <cstdint>
#include <memory>
#include <vector>

#include "alignment/bit_plane.hpp"

namespace halvo::alignment {

// The correlation of a moving mask M with a fixed mask F at every displacement (dy, dx) with
// |dy| ≤ lag_rows and |dx| ≤ lag_cols:  value(dy, dx) = Σ F[r][c] · M[r + dy][c + dx].
struct LagTable {
  std::uint32_t lag_rows = 0;
  std::uint32_t lag_cols = 0;
  std::vector<std::uint32_t>
      values;                // row-major, (dy + lag_rows) × (2 lag_cols + 1) + dx + lag_cols
  double max_residue = 0.0;  // largest |v − round(v)| over the table, before rounding

  [[nodiscard]] std::uint32_t at(std::int64_t dy, std::int64_t dx) const {
    return values[static_cast<std::size_t>((dy + lag_rows) * (2 * std::int64_t{lag_cols} + 1) + dx +
                                           lag_cols)];
  }
};

// The smallest n ≥ minimum of the form 2^a 3^b 5^c 7^d, a size FFTW transforms fast.
[[nodiscard]] std::uint32_t smooth_size(std::uint32_t minimum);

// Scratch memory for in-place transforms, shared by every transform size of one fixed mask. It is
// reserved at the largest size up front; pages are touched only as far as a transform reaches,
// so a smaller transform does not pay for the larger one, and a larger one reuses the pages a
// smaller one already touched.
class FftWorkspace {
 public:
  explicit FftWorkspace(std::size_t value_count);
  ~FftWorkspace();
  FftWorkspace(FftWorkspace&&) noexcept;
  FftWorkspace& operator=(FftWorkspace&&) noexcept;
  FftWorkspace(const FftWorkspace&) = delete;
  FftWorkspace& operator=(const FftWorkspace&) = delete;

  // The doubles an in-place transform of transform_rows × transform_cols needs.
  [[nodiscard]] static std::size_t values_for(std::uint32_t transform_rows,
                                              std::uint32_t transform_cols);
  [[nodiscard]] double* data() const;
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  struct Memory;
  std::unique_ptr<Memory> memory_;
  std::size_t size_ = 0;
};

// One transform size with its FFTW plans and the spectrum of one fixed mask. Made once per size
// and fixed mask, then reused for every moving mask correlated against it.
class MaskCorrelation {
 public:
  // `transform_rows` ≥ height + lag_rows and `transform_cols` ≥ width + lag_cols keep the
  // circular correlation free of wrap-around for the lags a table will ask for. The workspace
  // must hold values_for(transform_rows, transform_cols) doubles and outlive this object.
  MaskCorrelation(const BitPlane& fixed, std::uint32_t transform_rows, std::uint32_t transform_cols,
                  const FftWorkspace& workspace);
  ~MaskCorrelation();
  MaskCorrelation(MaskCorrelation&&) noexcept;
  MaskCorrelation& operator=(MaskCorrelation&&) noexcept;
  MaskCorrelation(const MaskCorrelation&) = delete;
  MaskCorrelation& operator=(const MaskCorrelation&) = delete;

  [[nodiscard]] std::uint32_t transform_rows() const;
  [[nodiscard]] std::uint32_t transform_cols() const;

  // The lag table of `moving` (same size as the fixed mask) for |dy| ≤ lag_rows, |dx| ≤ lag_cols.
  [[nodiscard]] LagTable correlate(const BitPlane& moving, std::uint32_t lag_rows,
                                   std::uint32_t lag_cols);

 private:
  struct Transform;
  std::unique_ptr<Transform> transform_;
};

}  // namespace halvo::alignment
