#include "alignment/best_offset.hpp"

#include <algorithm>
#include <optional>

#include "geometry/enlarge_steps.hpp"

namespace halvo::alignment {

namespace {

using geometry::first_enlarge_step;
using geometry::last_enlarge_step;
using geometry::margin_per_step;

inline constexpr std::uint8_t white = 255;

// A table whose values lie further than this from whole numbers is not trusted; the transform's
// actual error at the largest sizes is about a million times smaller.
inline constexpr double max_clean_residue = 0.25;

// Word operations spent recounting near-ties on the bit masks in one step: enough for the ties of
// a real image, small beside the step's transforms (docs/performance.md). The winner is always
// recounted; near-ties beyond the budget rest on the residue test.
inline constexpr std::uint64_t recount_budget_words = std::uint64_t{1} << 26;

// Word operations a single-precision table may spend recounting the offsets that can still be the
// best: on a 4999² reference (about 400,000 words an offset) some 300 offsets, about a tenth of
// what the double-precision transforms would cost instead (docs/performance.md).
inline constexpr std::uint64_t bounded_recount_budget_words = std::uint64_t{1} << 27;

std::uint32_t lag_limit(std::uint32_t range, std::uint32_t extent) {
  return std::min(range, extent - 1);
}

std::uint32_t transform_extent(std::uint32_t extent, std::uint32_t lag) {
  return smooth_size(extent + lag);
}

std::uint64_t transform_points(std::uint32_t fix_width, std::uint32_t fix_height,
                               std::uint32_t range) {
  return std::uint64_t{transform_extent(fix_height, lag_limit(range, fix_height))} *
         transform_extent(fix_width, lag_limit(range, fix_width));
}

// Step 1 computes the whole range of step 7 at once when that transform has at most 5/2 of the
// points of step 1's own.
inline constexpr std::uint64_t widest_at_first_step_numerator = 5;
inline constexpr std::uint64_t widest_at_first_step_denominator = 2;

// The displacement range computed for a step. The first later step computes the range of the
// last step at once, so that an image running all seven steps pays for two transforms, not
// seven. Step 1, where most images are placed, gets a transform of its own only where that is
// much smaller than the widest, which holds on small references only; on larger ones the two
// are close, and step 1 computes the widest range, so that an image that needs all seven steps
// costs hardly more than one placed at step 1 (sizes and times in docs/performance.md).
std::uint32_t range_to_compute(std::uint32_t fix_width, std::uint32_t fix_height,
                               std::uint32_t enlarge_step) {
  const std::uint32_t widest = margin_per_step * last_enlarge_step;
  if (enlarge_step != first_enlarge_step) {
    return widest;
  }
  const std::uint64_t first_points = transform_points(fix_width, fix_height, margin_per_step);
  return widest_at_first_step_denominator * transform_points(fix_width, fix_height, widest) <=
                 widest_at_first_step_numerator * first_points
             ? widest
             : margin_per_step;
}

void ensure_table(ReferenceCorrelator& reference, MovingPlane& moving, std::uint32_t margin,
                  std::uint32_t enlarge_step) {
  if (moving.table_range >= margin) {
    return;
  }
  const std::uint32_t width = reference.fix_width();
  const std::uint32_t height = reference.fix_height();
  std::uint32_t range = std::max(margin, range_to_compute(width, height, enlarge_step));
  MaskCorrelation& correlation =
      reference.correlation_for(lag_limit(range, height), lag_limit(range, width));
  // A transform kept from an earlier image's wider range answers that range for the same work.
  const std::uint32_t widest = margin_per_step * last_enlarge_step;
  if (correlation.transform_rows() >= transform_extent(height, lag_limit(widest, height)) &&
      correlation.transform_cols() >= transform_extent(width, lag_limit(widest, width))) {
    range = widest;
  }
  moving.table =
      correlation.correlate(moving.mask, lag_limit(range, height), lag_limit(range, width));
  moving.table_range = range;
}

// The exact best offset of a step from a single-precision table, or nothing when that would take
// more than the recount budget or the table is broken. With e the table's bound, the exact overlap
// at an offset of the table lies in [v̂ − e, v̂ + e] ∩ [0, min(|F|, |M|)]; beyond the table's lags
// it is exactly 0. The best count is at least the largest lower end L, so every offset whose
// exact count can equal the best has an upper end of at least L: those are the candidates, and
// recounting each of them gives the best count and the first offset in scan order that has it.
std::optional<OffsetSearchResult> best_within_bound(const ReferenceCorrelator& reference,
                                                    const MovingPlane& moving,
                                                    const geometry::StepGeometry& step) {
  const LagTable& table = moving.table;
  const std::uint64_t fixed_count = reference.fixed_mask().set_count;
  const std::uint64_t most = std::min(fixed_count, moving.mask.set_count);
  // A value further than the bound from every possible overlap means the table is broken.
  const bool consistent = std::all_of(table.values.begin(), table.values.end(), [&](auto value) {
    return value <= most + table.error_bound;
  });
  if (table.max_residue != 0.0 || !consistent) {
    return std::nullopt;
  }
  const bool white_counted = reference.white_counted();
  struct CountRange {
    std::uint64_t low;
    std::uint64_t high;
  };
  const auto count_range = [&](std::int64_t dy, std::int64_t dx) {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    if (dy >= -std::int64_t{table.lag_rows} && dy <= std::int64_t{table.lag_rows} &&
        dx >= -std::int64_t{table.lag_cols} && dx <= std::int64_t{table.lag_cols}) {
      const std::uint64_t value = table.at(dy, dx);
      low = std::min(value - std::min<std::uint64_t>(value, table.error_bound), most);
      high = std::min(value + table.error_bound, most);
    }
    return white_counted ? CountRange{fixed_count - high, fixed_count - low}
                         : CountRange{low, high};
  };
  const auto displacement = [&step](std::uint32_t offset) {
    return std::int64_t{offset} - std::int64_t{step.margin};
  };
  std::uint64_t least_best = 0;
  for (std::uint32_t row_offset = 0; row_offset < step.offset_span; ++row_offset) {
    for (std::uint32_t column_offset = 0; column_offset < step.offset_span; ++column_offset) {
      least_best = std::max(least_best,
                            count_range(displacement(row_offset), displacement(column_offset)).low);
    }
  }
  std::uint64_t cost = 0;
  for (std::uint32_t row_offset = 0; row_offset < step.offset_span; ++row_offset) {
    for (std::uint32_t column_offset = 0; column_offset < step.offset_span; ++column_offset) {
      const std::int64_t dy = displacement(row_offset);
      const std::int64_t dx = displacement(column_offset);
      const CountRange range = count_range(dy, dx);
      if (range.high >= least_best && range.low != range.high) {
        cost += overlap_cost(moving.mask, reference.fixed_mask(), dy, dx);
        if (cost > bounded_recount_budget_words) {
          return std::nullopt;
        }
      }
    }
  }
  OffsetSearchResult best;
  bool found = false;
  for (std::uint32_t row_offset = 0; row_offset < step.offset_span; ++row_offset) {
    for (std::uint32_t column_offset = 0; column_offset < step.offset_span; ++column_offset) {
      const std::int64_t dy = displacement(row_offset);
      const std::int64_t dx = displacement(column_offset);
      const CountRange range = count_range(dy, dx);
      if (range.high < least_best) {
        continue;
      }
      const std::uint32_t count = range.low == range.high
                                      ? static_cast<std::uint32_t>(range.low)
                                      : count_at_displacement(reference, moving, dy, dx);
      if (!found || count > best.best_score) {
        best = {count, row_offset, column_offset};
        found = true;
      }
    }
  }
  return best;
}

// The correlation at (dy, dx); beyond the stored lags the masks no longer overlap.
std::uint32_t table_value(const LagTable& table, std::int64_t dy, std::int64_t dx) {
  if (dy < -std::int64_t{table.lag_rows} || dy > std::int64_t{table.lag_rows} ||
      dx < -std::int64_t{table.lag_cols} || dx > std::int64_t{table.lag_cols}) {
    return 0;
  }
  return table.at(dy, dx);
}

// Turns a correlation value into the count of agreeing pixels; false when the value cannot
// be a count (more overlap than the reference has pixels).
bool count_from_overlap(const ReferenceCorrelator& reference, std::uint32_t overlap,
                        std::uint32_t& count) {
  const auto fixed_count = static_cast<std::uint32_t>(reference.fixed_mask().set_count);
  if (overlap > fixed_count) {
    return false;
  }
  count = reference.white_counted() ? fixed_count - overlap : overlap;
  return true;
}

bool has_pixels(const ReferenceCorrelator& reference) {
  return reference.fix_width() != 0 && reference.fix_height() != 0;
}

// Recounts the winner and then the near-ties (count within 1 of the best) on the bit masks;
// false when any recount disagrees with the table.
bool recount_confirms(const ReferenceCorrelator& reference, const MovingPlane& moving,
                      const OffsetSearchResult& best, std::uint32_t margin,
                      std::uint32_t offset_span) {
  const auto displacement = [margin](std::uint32_t offset) {
    return std::int64_t{offset} - std::int64_t{margin};
  };
  if (count_at_displacement(reference, moving, displacement(best.row_offset),
                            displacement(best.column_offset)) != best.best_score) {
    return false;
  }
  const std::uint64_t cost = overlap_cost(reference.fixed_mask());
  std::uint64_t spent = cost;
  for (std::uint32_t row_offset = 0; row_offset < offset_span; ++row_offset) {
    for (std::uint32_t column_offset = 0; column_offset < offset_span; ++column_offset) {
      std::uint32_t count = 0;
      const std::int64_t dy = displacement(row_offset);
      const std::int64_t dx = displacement(column_offset);
      if (!count_from_overlap(reference, table_value(moving.table, dy, dx), count) ||
          count + 1 < best.best_score ||
          (row_offset == best.row_offset && column_offset == best.column_offset)) {
        continue;
      }
      if (spent + cost > recount_budget_words) {
        return true;
      }
      spent += cost;
      if (count_at_displacement(reference, moving, dy, dx) != count) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

ReferenceCorrelator::ReferenceCorrelator(std::span<const std::uint8_t> fix_luma,
                                         std::uint32_t fix_width, std::uint32_t fix_height,
                                         std::uint8_t adaptive_threshold, float dark_ratio,
                                         PrecisionPolicy policy)
    : mode_(match_mode_for(dark_ratio)),
      adaptive_threshold_(adaptive_threshold),
      white_counted_(is_counted(mode_, white, adaptive_threshold)),
      policy_(policy),
      fixed_mask_(select_pixels(fix_luma, fix_width, fix_height, adaptive_threshold,
                                mode_ == MatchMode::dark)) {}

MaskCorrelation& ReferenceCorrelator::correlation_for(std::uint32_t lag_rows,
                                                      std::uint32_t lag_cols) {
  const std::uint32_t rows = transform_extent(fixed_mask_.height, lag_rows);
  const std::uint32_t cols = transform_extent(fixed_mask_.width, lag_cols);
  const TransformPrecision precision = precision_for(std::uint64_t{rows} * cols);
  // A transform at least rows × cols keeps every lag asked for free of wrap-around.
  if (correlation_ && correlation_->transform_rows() >= rows &&
      correlation_->transform_cols() >= cols && correlation_->precision() == precision) {
    return *correlation_;
  }
  correlation_.reset();
  return correlation_.emplace(fixed_mask_, rows, cols, precision);
}

TransformPrecision ReferenceCorrelator::precision_for(std::uint64_t points) const {
  const bool single = !single_refused_ &&
                      (policy_ == PrecisionPolicy::single_precision ||
                       (policy_ == PrecisionPolicy::by_size && points >= single_precision_points));
  return single ? TransformPrecision::single_precision : TransformPrecision::double_precision;
}

void ReferenceCorrelator::prepare_first_step() {
  if (!has_pixels(*this) || fixed_mask_.set_count == 0) {
    return;  // such a reference never needs a transform
  }
  const std::uint32_t range = range_to_compute(fix_width(), fix_height(), first_enlarge_step);
  (void)correlation_for(lag_limit(range, fix_height()), lag_limit(range, fix_width()));
}

MovingPlane prepare_moving_plane(const ReferenceCorrelator& reference,
                                 std::span<const std::uint8_t> fitted_luma) {
  // M holds the frame pixels on the other side of the threshold from white: the only pixels that
  // make a window's count differ from that of an all-white canvas. A pixel is in M when
  // counted(v) ≠ counted(255), with counted(v) = (v ≤ t) in Dark mode and (v > t) in Bright mode.
  const bool at_or_below = (reference.mode() == MatchMode::bright) == reference.white_counted();
  return MovingPlane{select_pixels(fitted_luma, reference.fix_width(), reference.fix_height(),
                                   reference.adaptive_threshold(), at_or_below),
                     0,
                     {}};
}

std::uint32_t count_at_displacement(const ReferenceCorrelator& reference, const MovingPlane& moving,
                                    std::int64_t dy, std::int64_t dx) {
  const std::uint64_t overlap = overlap_count(moving.mask, reference.fixed_mask(), dy, dx);
  const std::uint64_t fixed_count = reference.fixed_mask().set_count;
  return static_cast<std::uint32_t>(reference.white_counted() ? fixed_count - overlap : overlap);
}

OffsetSearchResult search_best_offset_on_masks(const ReferenceCorrelator& reference,
                                               const MovingPlane& moving,
                                               std::uint32_t enlarge_step) {
  const geometry::StepGeometry step =
      geometry::step_geometry(reference.fix_width(), reference.fix_height(), enlarge_step);
  OffsetSearchResult best;
  if (!has_pixels(reference)) {
    return best;
  }
  for (std::uint32_t row_offset = 0; row_offset < step.offset_span; ++row_offset) {
    for (std::uint32_t column_offset = 0; column_offset < step.offset_span; ++column_offset) {
      const std::uint32_t count =
          count_at_displacement(reference, moving, std::int64_t{row_offset} - step.margin,
                                std::int64_t{column_offset} - step.margin);
      if (count > best.best_score) {
        best = {count, row_offset, column_offset};
      }
    }
  }
  return best;
}

std::vector<std::uint32_t> correlated_step_counts(ReferenceCorrelator& reference,
                                                  MovingPlane& moving, std::uint32_t enlarge_step) {
  const geometry::StepGeometry step =
      geometry::step_geometry(reference.fix_width(), reference.fix_height(), enlarge_step);
  std::vector<std::uint32_t> counts(std::size_t{step.offset_span} * step.offset_span, 0);
  if (!has_pixels(reference)) {
    return counts;
  }
  ensure_table(reference, moving, step.margin, enlarge_step);
  std::size_t index = 0;
  for (std::uint32_t row_offset = 0; row_offset < step.offset_span; ++row_offset) {
    for (std::uint32_t column_offset = 0; column_offset < step.offset_span; ++column_offset) {
      const std::uint32_t overlap =
          table_value(moving.table, std::int64_t{row_offset} - step.margin,
                      std::int64_t{column_offset} - step.margin);
      std::uint32_t count = 0;
      (void)count_from_overlap(reference, overlap, count);
      counts[index++] = count;
    }
  }
  return counts;
}

OffsetSearchResult find_best_offset(ReferenceCorrelator& reference, MovingPlane& moving,
                                    std::uint32_t enlarge_step) {
  const geometry::StepGeometry step =
      geometry::step_geometry(reference.fix_width(), reference.fix_height(), enlarge_step);
  if (!has_pixels(reference)) {
    return {};
  }
  if (moving.mask.set_count == 0 || reference.fixed_mask().set_count == 0) {
    // Every window counts the same, so the first offset keeps it.
    return {count_at_displacement(reference, moving, 0, 0), 0, 0};
  }
  ensure_table(reference, moving, step.margin, enlarge_step);
  if (moving.table.error_bound != 0) {
    if (const std::optional<OffsetSearchResult> best = best_within_bound(reference, moving, step)) {
      return *best;
    }
    reference.refuse_single_precision();
    moving.table = {};
    moving.table_range = 0;
    ensure_table(reference, moving, step.margin, enlarge_step);
  }
  if (moving.table.max_residue > max_clean_residue) {
    return search_best_offset_on_masks(reference, moving, enlarge_step);
  }
  OffsetSearchResult best;
  for (std::uint32_t row_offset = 0; row_offset < step.offset_span; ++row_offset) {
    const std::int64_t dy = std::int64_t{row_offset} - step.margin;
    for (std::uint32_t column_offset = 0; column_offset < step.offset_span; ++column_offset) {
      std::uint32_t count = 0;
      if (!count_from_overlap(
              reference, table_value(moving.table, dy, std::int64_t{column_offset} - step.margin),
              count)) {
        return search_best_offset_on_masks(reference, moving, enlarge_step);
      }
      if (count > best.best_score) {
        best = {count, row_offset, column_offset};
      }
    }
  }
  if (!recount_confirms(reference, moving, best, step.margin, step.offset_span)) {
    return search_best_offset_on_masks(reference, moving, enlarge_step);
  }
  return best;
}

}  // namespace halvo::alignment
