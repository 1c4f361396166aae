#pragma once

// Cross-correlation of two binary masks of the same size through real-to-complex FFTs (FFTW), in
// one of two precisions:
//
// - double: the masks hold 0 and 1, so every correlation value is a whole count of at most
//   4999 × 4999 < 2^25; the transform's rounding error at these sizes is of the order of 1e-7,
//   far below the 0.5 that rounding to the nearest integer tolerates. Each table records the
//   largest distance of a value from its integer, so a caller can refuse a table that is not clean.
// - single: half the memory and about twice the speed, but the error reaches hundreds of counts
//   at the largest sizes. Each table carries a bound on that error (single_precision_error_bound),
//   so a caller knows which values may be the largest and counts those again exactly.
#include <cstdint>
#include <memory>
#include <vector>

#include "alignment/bit_plane.hpp"

namespace halvo::alignment {

// The correlation of a moving mask M with a fixed mask F at every displacement (dy, dx) with
// |dy| ≤ lag_rows and |dx| ≤ lag_cols:  value(dy, dx) = Σ F[r][c] · M[r + dy][c + dx].
enum class TransformPrecision { single_precision, double_precision };

struct LagTable {
  std::uint32_t lag_rows = 0;
  std::uint32_t lag_cols = 0;
  std::vector<std::uint32_t>
      values;                // row-major, (dy + lag_rows) × (2 lag_cols + 1) + dx + lag_cols
  double max_residue = 0.0;  // largest |v − round(v)| over the table, before rounding
  // 0 for a double-precision table: its values are exact counts when max_residue is small. For a
  // single-precision one, every value lies within error_bound of the exact count.
  std::uint32_t error_bound = 0;

  [[nodiscard]] std::uint32_t at(std::int64_t dy, std::int64_t dx) const {
    return values[static_cast<std::size_t>((dy + lag_rows) * (2 * std::int64_t{lag_cols} + 1) + dx +
                                           lag_cols)];
  }
};

// The smallest even n ≥ minimum of the form 2^a 3^b 5^c 7^d, a size FFTW transforms fast.
[[nodiscard]] std::uint32_t smooth_size(std::uint32_t minimum);

// An upper bound on |v̂ − v| for every value v̂ of a single-precision correlation of masks with
// `fixed_count` and `moving_count` set pixels through rows × cols transforms, before rounding to
// whole counts. Why it holds is set out where it is computed.
[[nodiscard]] double single_precision_error_bound(std::uint32_t transform_rows,
                                                  std::uint32_t transform_cols,
                                                  std::uint64_t fixed_count,
                                                  std::uint64_t moving_count);

// One transform size and precision with its FFTW plans and the spectrum of one fixed mask. Made
// once per size and fixed mask, then reused for every moving mask correlated against it.
class MaskCorrelation {
 public:
  // `transform_rows` ≥ height + lag_rows and `transform_cols` ≥ width + lag_cols keep the
  // circular correlation free of wrap-around for the lags a table will ask for.
  MaskCorrelation(const BitPlane& fixed, std::uint32_t transform_rows, std::uint32_t transform_cols,
                  TransformPrecision precision);
  ~MaskCorrelation();
  MaskCorrelation(MaskCorrelation&&) noexcept;
  MaskCorrelation& operator=(MaskCorrelation&&) noexcept;
  MaskCorrelation(const MaskCorrelation&) = delete;
  MaskCorrelation& operator=(const MaskCorrelation&) = delete;

  [[nodiscard]] std::uint32_t transform_rows() const;
  [[nodiscard]] std::uint32_t transform_cols() const;
  [[nodiscard]] TransformPrecision precision() const;

  // The lag table of `moving` (same size as the fixed mask) for |dy| ≤ lag_rows, |dx| ≤ lag_cols.
  // The moving mask is transformed in an array of the spectrum's size, released on return.
  [[nodiscard]] LagTable correlate(const BitPlane& moving, std::uint32_t lag_rows,
                                   std::uint32_t lag_cols);

 private:
  struct Transform;
  std::unique_ptr<Transform> transform_;
};

}  // namespace halvo::alignment
