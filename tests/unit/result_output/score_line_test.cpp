/*
 * Pins down the text of the final score line: the match count is divided by the pixel count as
 * floats, the quotient is written in its shortest exact form, and the offsets follow.
 */
#include <gtest/gtest.h>

#include <limits>

#include "result_output/score_line.hpp"

namespace halvo::result_output {
namespace {

TEST(FormatFinalScore, ShortestRoundTripWithoutExponent) {
  struct Case {
    float score;
    const char* text;
  };
  // The tiny score would usually print with an exponent; here its zeros are written out.
  const Case cases[] = {
      {0.0F, "0"},
      {1.0F, "1"},
      {0.5F, "0.5"},
      {1.0F / 3.0F, "0.33333334"},
      {0.1F, "0.1"},
      {1.0F / 24990001.0F, "0.000000040016005"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(format_final_score(test.score), test.text);
  }
}

TEST(ScoreLine, ScoreThenColumnThenRow) {
  // The match comes in as count, row, column, but the column is printed first. One match on 3 × 1
  // pixels gives a third; zero pixels give NaN.
  EXPECT_EQ(score_line({1, 101, 98}, 3, 1), "final score = 0.33333334, x1,x0 = 98,101)");
  EXPECT_EQ(score_line({12, 100, 100}, 4, 3), "final score = 1, x1,x0 = 100,100)");
  EXPECT_EQ(score_line({0, 0, 0}, 0, 7), "final score = NaN, x1,x0 = 0,0)");
}

TEST(FinalScore, DividesIn32BitFloat) {
  // 16777217 is not a float: both numbers are rounded to float before the division.
  EXPECT_EQ(final_score(16777217, 16777217, 1), 1.0F);
  EXPECT_EQ(final_score(53, 93, 1), 53.0F / 93.0F);
}

}  // namespace
}  // namespace halvo::result_output
