// The per-entry pipeline as the run calls it: on a small study with known shifts, the steps that
// run, the accepted step, where the entry lands, and the output cut at that step.
#include "alignment/align_entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "reference_analysis/adaptive_threshold.hpp"
#include "result_output/aligned_window.hpp"
#include "support/shifted_study.hpp"

namespace halvo::alignment {
namespace {

using testing::ShiftedStudy;
constexpr std::uint32_t fix_width = ShiftedStudy::fix_width;
constexpr std::uint32_t fix_height = ShiftedStudy::fix_height;

ReferenceCorrelator correlator_for(const std::vector<std::uint8_t>& fix) {
  const reference_analysis::ReferenceAnalysis analysis =
      reference_analysis::analyse_reference(fix, fix_width, fix_height);
  return {fix, fix_width, fix_height, analysis.adaptive_threshold, analysis.dark_ratio};
}

TEST(AlignEntry, KnownShiftIsAcceptedAtStepOneAndLandsBackOnTheReference) {
  const ShiftedStudy study;
  const std::vector<std::uint8_t> fix = study.reference();
  ReferenceCorrelator correlator = correlator_for(fix);
  struct Case {
    std::uint32_t w, h;
    int shift_rows, shift_cols;
  };
  const Case cases[] = {{40, 30, 3, -2}, {47, 36, -4, 5}, {33, 25, 2, 3}, {49, 26, -3, -3}};
  for (const Case& test : cases) {
    SCOPED_TRACE(std::to_string(test.w) + "x" + std::to_string(test.h));
    const std::vector<std::uint8_t> entry =
        study.cut(test.w, test.h, test.shift_rows, test.shift_cols);
    const EntryAlignment alignment = align_entry(correlator, entry, test.w, test.h);
    ASSERT_EQ(alignment.steps.size(), 1U);
    EXPECT_EQ(alignment.steps[0].enlarge_step, 1U);
    EXPECT_FALSE(alignment.steps[0].on_border);
    ASSERT_EQ(alignment.accepted_step, 1U);
    ASSERT_TRUE(alignment.landed.has_value());
    // Entry pixel (i, j) shows reference pixel (i + shift_rows, j + shift_cols).
    EXPECT_EQ(alignment.landed->row_shift, test.shift_rows);
    EXPECT_EQ(alignment.landed->col_shift, test.shift_cols);
    const OffsetSearchResult& best = alignment.accepted().best;
    // The output cut at the accepted step is the reference inside the window, white outside.
    std::vector<std::uint8_t> rgb;
    for (const std::uint8_t value : entry) {
      rgb.insert(rgb.end(), {value, value, value});
    }
    const std::vector<std::uint8_t> output = result_output::crop_aligned_window(
        rgb, test.w, test.h, fix_width, fix_height, 1, best.row_offset, best.column_offset);
    const geometry::LandedWindow& window = *alignment.landed;
    EXPECT_FALSE(window.empty());
    std::size_t differing = 0;
    for (std::uint32_t r = 0; r < fix_height; ++r) {
      for (std::uint32_t c = 0; c < fix_width; ++c) {
        const bool inside = r >= window.row_begin && r < window.row_end && c >= window.col_begin &&
                            c < window.col_end;
        const std::size_t at = std::size_t{r} * fix_width + c;
        differing += output[3 * at] != (inside ? fix[at] : ShiftedStudy::white);
      }
    }
    EXPECT_EQ(differing, 0U);
  }
  // Same size, placed one to one: the window is the frame less the rows and columns shifted out.
  const EntryAlignment same = align_entry(correlator, study.cut(40, 30, 3, -2), 40, 30);
  ASSERT_TRUE(same.landed.has_value());
  EXPECT_EQ(same.landed->row_begin, 3U);
  EXPECT_EQ(same.landed->row_end, 30U);
  EXPECT_EQ(same.landed->col_begin, 0U);
  EXPECT_EQ(same.landed->col_end, 38U);
}

TEST(AlignEntry, OffsetsOnTheBorderAtEveryStepGiveNoOutput) {
  // Without a dark pixel the entry agrees nowhere in Dark mode: every step ends at (0, 0).
  const ShiftedStudy study;
  ReferenceCorrelator correlator = correlator_for(study.reference());
  ASSERT_EQ(correlator.mode(), MatchMode::dark);
  const EntryAlignment alignment =
      align_entry(correlator, std::vector<std::uint8_t>(20 * 10, ShiftedStudy::white), 20, 10);
  ASSERT_EQ(alignment.steps.size(), 7U);
  for (std::uint32_t k = 1; k <= 7; ++k) {
    const StepOutcome& step = alignment.steps[k - 1];
    EXPECT_EQ(step.enlarge_step, k);
    EXPECT_TRUE(step.on_border);
    EXPECT_EQ(step.best, (OffsetSearchResult{0, 0, 0}));
  }
  EXPECT_FALSE(alignment.accepted_step.has_value());
  EXPECT_FALSE(alignment.landed.has_value());
}

}  // namespace
}  // namespace halvo::alignment
