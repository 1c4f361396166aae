#include "alignment/bit_plane.hpp"

#include <algorithm>
#include <bit>

namespace halvo::alignment {

namespace {

inline constexpr std::uint32_t word_bits = 64;

// 64 bits of a row starting at bit `position`, which may lie before the row or past its end;
// bits outside the row read as 0.
std::uint64_t bits_at(const std::uint64_t* row, std::int64_t words_per_row, std::int64_t position) {
  const std::int64_t word =
      position >= 0 ? position / word_bits : -((-position + word_bits - 1) / word_bits);
  const auto shift = static_cast<std::uint32_t>(position - word * word_bits);
  const auto word_or_zero = [&](std::int64_t index) {
    return index >= 0 && index < words_per_row ? row[index] : std::uint64_t{0};
  };
  const std::uint64_t low = word_or_zero(word);
  if (shift == 0) {
    return low;
  }
  return (low >> shift) | (word_or_zero(word + 1) << (word_bits - shift));
}

}  // namespace

BitPlane select_pixels(std::span<const std::uint8_t> plane, std::uint32_t width,
                       std::uint32_t height, std::uint8_t threshold, bool at_or_below) {
  BitPlane mask;
  mask.width = width;
  mask.height = height;
  mask.words_per_row = (width + word_bits - 1) / word_bits;
  mask.words.resize(std::size_t{mask.words_per_row} * height);
  for (std::uint32_t r = 0; r < height; ++r) {
    const std::uint8_t* source = plane.data() + std::size_t{r} * width;
    std::uint64_t* target = mask.words.data() + std::size_t{r} * mask.words_per_row;
    // Each word is gathered in a register, 64 pixels at a time.
    for (std::uint32_t j = 0; j < mask.words_per_row; ++j) {
      const std::uint32_t begin = j * word_bits;
      const std::uint32_t count = std::min(word_bits, width - begin);
      std::uint64_t word = 0;
      for (std::uint32_t b = 0; b < count; ++b) {
        word |= static_cast<std::uint64_t>((source[begin + b] <= threshold) == at_or_below) << b;
      }
      target[j] = word;
    }
  }
  bool any = false;
  for (std::uint32_t r = 0; r < height; ++r) {
    const std::uint64_t* row = mask.words.data() + std::size_t{r} * mask.words_per_row;
    std::uint32_t row_first = 0;
    std::uint32_t row_end = 0;  // one past the last set column; 0 for a row without one
    for (std::uint32_t j = 0; j < mask.words_per_row; ++j) {
      if (row[j] == 0) {
        continue;
      }
      mask.set_count += static_cast<std::uint64_t>(std::popcount(row[j]));
      if (row_end == 0) {
        row_first = j * word_bits + static_cast<std::uint32_t>(std::countr_zero(row[j]));
      }
      row_end = (j + 1) * word_bits - static_cast<std::uint32_t>(std::countl_zero(row[j]));
    }
    if (row_end == 0) {
      continue;
    }
    if (!any) {
      mask.first_row = r;
      mask.first_col = row_first;
      any = true;
    }
    mask.end_row = r + 1;
    mask.first_col = std::min(mask.first_col, row_first);
    mask.end_col = std::max(mask.end_col, row_end);
  }
  return mask;
}

namespace {

// Where fixed pixel (r, c) can meet a set moving pixel (r + dy, c + dx): the fixed box and the
// moving box moved back by (dy, dx), intersected; rows [first_row, end_row), words
// [first_word, end_word). Empty when the boxes do not meet. The partner bounds also keep every
// moving row read inside the plane.
struct MeetingBox {
  std::int64_t first_row = 0;
  std::int64_t end_row = 0;
  std::int64_t first_word = 0;
  std::int64_t end_word = 0;

  [[nodiscard]] bool empty() const { return first_row >= end_row || first_word >= end_word; }
};

MeetingBox meeting_box(const BitPlane& moving, const BitPlane& fixed, std::int64_t dy,
                       std::int64_t dx) {
  const std::int64_t first_row = std::max<std::int64_t>(fixed.first_row, moving.first_row - dy);
  const std::int64_t end_row = std::min<std::int64_t>(fixed.end_row, moving.end_row - dy);
  const std::int64_t first_col = std::max<std::int64_t>(fixed.first_col, moving.first_col - dx);
  const std::int64_t end_col = std::min<std::int64_t>(fixed.end_col, moving.end_col - dx);
  if (first_row >= end_row || first_col >= end_col) {
    return {};
  }
  return {first_row, end_row, first_col / word_bits, (end_col - 1) / word_bits + 1};
}

}  // namespace

std::uint64_t overlap_count(const BitPlane& moving, const BitPlane& fixed, std::int64_t dy,
                            std::int64_t dx) {
  const auto words_per_row = static_cast<std::int64_t>(fixed.words_per_row);
  const MeetingBox box = meeting_box(moving, fixed, dy, dx);
  std::uint64_t count = 0;
  for (std::int64_t r = box.first_row; r < box.end_row; ++r) {
    const std::uint64_t* fixed_row = fixed.words.data() + r * words_per_row;
    const std::uint64_t* moving_row = moving.words.data() + (r + dy) * words_per_row;
    for (std::int64_t j = box.first_word; j < box.end_word; ++j) {
      if (fixed_row[j] != 0) {
        const std::uint64_t partner = bits_at(moving_row, words_per_row, j * word_bits + dx);
        count += static_cast<std::uint64_t>(std::popcount(fixed_row[j] & partner));
      }
    }
  }
  return count;
}

std::uint64_t overlap_cost(const BitPlane& plane) {
  return std::uint64_t{plane.height} * plane.words_per_row + 1;
}

std::uint64_t overlap_cost(const BitPlane& moving, const BitPlane& fixed, std::int64_t dy,
                           std::int64_t dx) {
  const MeetingBox box = meeting_box(moving, fixed, dy, dx);
  return box.empty() ? 1
                     : static_cast<std::uint64_t>((box.end_row - box.first_row) *
                                                  (box.end_word - box.first_word)) +
                           1;
}

}  // namespace halvo::alignment
