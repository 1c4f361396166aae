#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace halvo::alignment {

// A binary mask over a width × height plane, 64 pixels a word: pixel (r, c) is bit c % 64 of word
// r × words_per_row + c / 64. Bits past the width in a row's last word are always 0, so shifted
// reads can take whole words without masking.
struct BitPlane {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t words_per_row = 0;
  std::vector<std::uint64_t> words;
  std::uint64_t set_count = 0;
  // The bounding box of the set pixels: rows [first_row, end_row), columns [first_col, end_col);
  // all 0 when no pixel is set.
  std::uint32_t first_row = 0;
  std::uint32_t end_row = 0;
  std::uint32_t first_col = 0;
  std::uint32_t end_col = 0;

  [[nodiscard]] bool test(std::uint32_t row, std::uint32_t col) const {
    return ((words[std::size_t{row} * words_per_row + col / 64] >> (col % 64)) & 1U) != 0;
  }
};

// The mask of the plane's pixels at or below the threshold (`at_or_below` true) or above it.
[[nodiscard]] BitPlane select_pixels(std::span<const std::uint8_t> plane, std::uint32_t width,
                                     std::uint32_t height, std::uint8_t threshold,
                                     bool at_or_below);

// The number of pixels (r, c) of `fixed` whose partner (r + dy, c + dx) in `moving` is set as
// well; partners outside `moving` count as unset. Both planes have the same size. Only the rows
// and words where the two bounding boxes meet are visited.
[[nodiscard]] std::uint64_t overlap_count(const BitPlane& moving, const BitPlane& fixed,
                                          std::int64_t dy, std::int64_t dx);

// The word operations overlap_count spends at one displacement, for budgeting: at most (any
// displacement of the plane), and exactly at (dy, dx).
[[nodiscard]] std::uint64_t overlap_cost(const BitPlane& plane);
[[nodiscard]] std::uint64_t overlap_cost(const BitPlane& moving, const BitPlane& fixed,
                                         std::int64_t dy, std::int64_t dx);

}  // namespace halvo::alignment
