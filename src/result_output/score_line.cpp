/*
 * Turns an alignment search's best score and offsets into one printable line, dividing the score
 * by the reference's pixel count first and then formatting the quotient.
 */
#include "result_output/score_line.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace halvo::result_output {

namespace {

// The shortest fixed form of any float has at most 39 integer digits or 46 fractional ones.
inline constexpr std::size_t score_text_capacity = 128;

}  // namespace

float final_score(std::uint32_t best_score, std::uint32_t fix_width, std::uint32_t fix_height) {
  const std::uint32_t pixel_count = fix_width * fix_height;
  return static_cast<float>(best_score) / static_cast<float>(pixel_count);
}

std::string format_final_score(float score) {
  // Handled first because to_chars would spell it its own way, such as nan in lower case.
  if (std::isnan(score)) {
    return "NaN";
  }
  std::array<char, score_text_capacity> text{};
  const auto written =
      std::to_chars(text.data(), text.data() + text.size(), score, std::chars_format::fixed);
  // to_chars writes no terminating null, so the end pointer it returns sets the string's length.
  return std::string(text.data(), written.ptr);
}

std::string score_line(const alignment::OffsetSearchResult& result, std::uint32_t fix_width,
                       std::uint32_t fix_height) {
  return "final score = " +
         format_final_score(final_score(result.best_score, fix_width, fix_height)) +
         ", x1,x0 = " + std::to_string(result.column_offset) + "," +
         std::to_string(result.row_offset) + ")";
}

}  // namespace halvo::result_output
