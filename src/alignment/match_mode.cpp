#include "alignment/match_mode.hpp"

namespace halvo::alignment {

namespace {

inline constexpr float half = 0.5F;

}  // namespace

MatchMode match_mode_for(float dark_ratio) {
  // Written so that a ratio that is not a number, which compares false, selects Dark.
  return dark_ratio < half ? MatchMode::bright : MatchMode::dark;
}

}  // namespace halvo::alignment
