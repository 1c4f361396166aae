// The choice of the match mode from the reference's dark ratio.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "alignment/match_mode.hpp"

namespace halvo::alignment {
namespace {

TEST(MatchMode, BrightOnlyBelowOneHalf) {
  EXPECT_EQ(match_mode_for(0.0F), MatchMode::bright);
  EXPECT_EQ(match_mode_for(std::nextafter(0.5F, 0.0F)), MatchMode::bright);
  EXPECT_EQ(match_mode_for(0.5F), MatchMode::dark);
  EXPECT_EQ(match_mode_for(1.0F), MatchMode::dark);
  EXPECT_EQ(match_mode_for(std::numeric_limits<float>::quiet_NaN()), MatchMode::dark);
}

}  // namespace
}  // namespace halvo::alignment
