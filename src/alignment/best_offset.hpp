#pragma once

// The exact fast offset search. Outside the frame every canvas pixel is white, so the count of a
// window depends only on its displacement from the frame, (dy, dx) = (row offset − 100 k, column
// offset − 100 k), and one correlation over displacements answers every enlarge step up to the
// range it covers.
//
// White is counted in Bright mode (255 > t) and never in Dark mode, so with M the frame pixels
// whose side of the threshold differs from white's and F the reference pixels the mode counts:
//   Dark:   count(dy, dx) = Σ F[r][c] · M[r + dy][c + dx]
//   Bright: count(dy, dx) = |F| − Σ F[r][c] · M[r + dy][c + dx]
// (a bright reference pixel agrees unless a dark moving pixel lies on it). The correlation comes
// from FFTs of the two masks (fft_correlation.hpp).
//
// In double precision the values are rounded to whole counts; the winner and every near-tie are
// then recounted directly on the bit masks, and a step whose table is not clean falls back to
// counting every offset on the bit masks. In single precision (large references) every value lies
// within the table's error bound e of the exact count, so the best count is at least
// L = max(v̂ − e) and only offsets with v̂ + e ≥ L can reach it: each of those is counted again
// on the bit masks, and the first of the largest exact counts in scan order wins, exactly as in a
// scan of every offset. When that would recount too many offsets, the reference goes over to
// double precision.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "alignment/bit_plane.hpp"
#include "alignment/fft_correlation.hpp"
#include "alignment/match_mode.hpp"

namespace halvo::alignment {

// The precision of a reference's transforms: single precision from `single_precision_points`
// points up, where the transforms are the bulk of a run, double below; or one of the two
// throughout (the tests run both on small planes).
enum class PrecisionPolicy { by_size, single_precision, double_precision };

inline constexpr std::uint64_t single_precision_points = std::uint64_t{1} << 22;

// The reference side of the search, prepared once per reference image and reused, read only
// except for its cache of transforms, for every image aligned to it.
class ReferenceCorrelator {
 public:
  ReferenceCorrelator(std::span<const std::uint8_t> fix_luma, std::uint32_t fix_width,
                      std::uint32_t fix_height, std::uint8_t adaptive_threshold, float dark_ratio,
                      PrecisionPolicy policy = PrecisionPolicy::by_size);

  [[nodiscard]] std::uint32_t fix_width() const { return fixed_mask_.width; }
  [[nodiscard]] std::uint32_t fix_height() const { return fixed_mask_.height; }
  [[nodiscard]] MatchMode mode() const { return mode_; }
  [[nodiscard]] std::uint8_t adaptive_threshold() const { return adaptive_threshold_; }
  [[nodiscard]] bool white_counted() const { return white_counted_; }
  [[nodiscard]] const BitPlane& fixed_mask() const { return fixed_mask_; }

  // A transform of the fixed mask large enough to resolve lags up to the given ones. Only one is
  // kept: it serves every request it is large enough for, and a request beyond it replaces it
  // (the smaller spectrum is released before the larger one is made, which bounds the memory of
  // an image that runs all seven steps).
  [[nodiscard]] MaskCorrelation& correlation_for(std::uint32_t lag_rows, std::uint32_t lag_cols);

  // Makes the transform that step 1 of the first image will use, ahead of time (the run does so
  // while that image is still being decoded). The results of the search do not depend on it.
  void prepare_first_step();

  // The precision of a transform of `points` points under the policy.
  [[nodiscard]] TransformPrecision precision_for(std::uint64_t points) const;

  // From now on every transform of this reference is made in double precision: a single-precision
  // table left too many offsets to recount. Images of one study tend to be alike, so the next
  // one would most likely do the same.
  void refuse_single_precision() { single_refused_ = true; }

 private:
  MatchMode mode_ = MatchMode::dark;
  std::uint8_t adaptive_threshold_ = 0;
  bool white_counted_ = false;
  PrecisionPolicy policy_ = PrecisionPolicy::by_size;
  bool single_refused_ = false;
  BitPlane fixed_mask_;
  std::optional<MaskCorrelation> correlation_;
};

// The moving side for one image to be aligned: the mask of its fitted plane and the lag table
// of the widest range computed so far, shared by its enlarge steps.
struct MovingPlane {
  BitPlane mask;
  std::uint32_t table_range = 0;  // the table answers |dy|, |dx| ≤ table_range
  LagTable table;
};

[[nodiscard]] MovingPlane prepare_moving_plane(const ReferenceCorrelator& reference,
                                               std::span<const std::uint8_t> fitted_luma);

// The count of agreeing pixels at displacement (dy, dx), counted directly on the bit masks.
[[nodiscard]] std::uint32_t count_at_displacement(const ReferenceCorrelator& reference,
                                                  const MovingPlane& moving, std::int64_t dy,
                                                  std::int64_t dx);

// The best offset of enlarge step k: the same as the direct scan of every offset on that step's
// gray canvas (the tests' oracle), found through the correlation.
[[nodiscard]] OffsetSearchResult find_best_offset(ReferenceCorrelator& reference,
                                                  MovingPlane& moving, std::uint32_t enlarge_step);

// The count of every offset of step k from the correlation, in scan order (row offsets outer,
// column offsets inner), without the recount; for tests that compare it offset by offset. From a
// single-precision table each count lies within moving.table.error_bound of the exact one.
[[nodiscard]] std::vector<std::uint32_t> correlated_step_counts(ReferenceCorrelator& reference,
                                                                MovingPlane& moving,
                                                                std::uint32_t enlarge_step);

// Every offset of step k counted on the bit masks: the fallback for a table that is not clean.
[[nodiscard]] OffsetSearchResult search_best_offset_on_masks(const ReferenceCorrelator& reference,
                                                             const MovingPlane& moving,
                                                             std::uint32_t enlarge_step);

}  // namespace halvo::alignment
