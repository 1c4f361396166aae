#pragma once

#include <cstdint>
#include <string>

#include "alignment/match_mode.hpp"

namespace halvo::result_output {

// best_score over fix_width × fix_height, each converted to 32-bit float and divided in 32-bit
// float; not a number for a reference without pixels.
[[nodiscard]] float final_score(std::uint32_t best_score, std::uint32_t fix_width,
                                std::uint32_t fix_height);

// The shortest decimal that reads back as the same float, never in exponent form, without a
// fractional part for whole numbers ("0", "1", "0.5"); "NaN" for not a number.
[[nodiscard]] std::string format_final_score(float score);

// "final score = 0.5, x1,x0 = 98,101)": the score, then the column and the row offset. The lone
// closing parenthesis is part of the line.
[[nodiscard]] std::string score_line(const alignment::OffsetSearchResult& result,
                                     std::uint32_t fix_width, std::uint32_t fix_height);

}  // namespace halvo::result_output
