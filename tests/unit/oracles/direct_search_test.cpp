// The exhaustive pixel-by-pixel search: scan order and tie-break, scores.
#include <gtest/gtest.h>

#include <limits>

#include "alignment/match_mode.hpp"
#include "geometry/enlarge_steps.hpp"
#include "oracles/canvas.hpp"
#include "oracles/direct_search.hpp"

namespace halvo::oracles {
namespace {

using alignment::OffsetSearchResult;
using geometry::step_geometry;

OffsetSearchResult search(const std::vector<std::uint8_t>& fitted,
                          const std::vector<std::uint8_t>& fix, std::uint32_t w, std::uint32_t h,
                          std::uint8_t t, float dark_ratio, std::uint32_t k = 1) {
  const std::vector<std::uint8_t> canvas = build_luma_canvas(fitted, w, h, k);
  return search_best_offset(canvas, step_geometry(w, h, k).canvas_width, k, fix, w, h, t,
                            dark_ratio);
}

TEST(SearchBestOffset, IdenticalImageInDarkModeScoresTheDarkCount) {
  // 4 x 3 with 7 dark pixels (≤ 100): the unshifted window (100, 100) counts all of them and no
  // window counts more.
  const std::vector<std::uint8_t> fix = {10, 200, 30, 40, 250, 60, 70, 210, 90, 220, 100, 240};
  const OffsetSearchResult best = search(fix, fix, 4, 3, 100, 7.0F / 12.0F);
  EXPECT_EQ(best, (OffsetSearchResult{7, 100, 100}));
}

TEST(SearchBestOffset, AllWhiteInDarkModeCountsNothing) {
  const std::vector<std::uint8_t> fix = {10, 20, 30, 40};
  const std::vector<std::uint8_t> white(4, 255);
  EXPECT_EQ(search(white, fix, 2, 2, 100, 1.0F, 2), (OffsetSearchResult{0, 0, 0}));
}

TEST(SearchBestOffset, FirstMaximumInScanOrderWins) {
  // One dark reference pixel and two dark moving pixels in one row: the window matches at two
  // column offsets; the smaller column offset wins. In a column instead, the smaller row offset
  // wins.
  const std::vector<std::uint8_t> fix = {0, 255, 255, 255, 255, 255, 255, 255, 255};
  const std::vector<std::uint8_t> row_pair = {255, 255, 255, 255, 0, 0, 255, 255, 255};
  EXPECT_EQ(search(row_pair, fix, 3, 3, 100, 0.6F), (OffsetSearchResult{1, 101, 101}));
  const std::vector<std::uint8_t> column_pair = {255, 255, 255, 255, 0, 255, 255, 0, 255};
  EXPECT_EQ(search(column_pair, fix, 3, 3, 100, 0.6F), (OffsetSearchResult{1, 101, 101}));
  // In Bright mode white counts: every window that keeps the dark moving pixels off the bright
  // reference pixels scores all 8 bright ones, and the first such window is (0, 0).
  EXPECT_EQ(search(row_pair, fix, 3, 3, 100, 0.1F), (OffsetSearchResult{8, 0, 0}));
}

TEST(SearchBestOffset, OffsetsRunFromZeroToSpanMinusOne) {
  // A 1 x 1 reference on a 1 x 1 dark moving pixel: only the unshifted window at (100 k, 100 k)
  // matches in Dark mode; in Bright mode with a bright reference, every window but that one
  // scores 1, so (0, 0) wins.
  EXPECT_EQ(search({0}, {0}, 1, 1, 50, 1.0F, 1), (OffsetSearchResult{1, 100, 100}));
  EXPECT_EQ(search({0}, {0}, 1, 1, 50, 1.0F, 7), (OffsetSearchResult{1, 700, 700}));
  EXPECT_EQ(search({0}, {200}, 1, 1, 50, 0.0F, 1), (OffsetSearchResult{1, 0, 0}));
}

TEST(SearchBestOffset, ReferenceWithoutPixelsCountsNothing) {
  EXPECT_EQ(search({}, {}, 0, 4, 242, std::numeric_limits<float>::quiet_NaN()),
            (OffsetSearchResult{0, 0, 0}));
  EXPECT_EQ(search({}, {}, 3, 0, 242, std::numeric_limits<float>::quiet_NaN()),
            (OffsetSearchResult{0, 0, 0}));
}

}  // namespace
}  // namespace halvo::oracles
