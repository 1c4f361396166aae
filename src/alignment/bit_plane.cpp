#include "alignment/bit_plane.hpp"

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
  mask.words.assign(std::size_t{mask.words_per_row} * height, 0);
  for (std::uint32_t r = 0; r < height; ++r) {
    const std::uint8_t* source = plane.data() + std::size_t{r} * width;
    std::uint64_t* target = mask.words.data() + std::size_t{r} * mask.words_per_row;
    for (std::uint32_t c = 0; c < width; ++c) {
      if ((source[c] <= threshold) == at_or_below) {
        target[c / word_bits] |= std::uint64_t{1} << (c % word_bits);
      }
    }
  }
  for (const std::uint64_t word : mask.words) {
    mask.set_count += static_cast<std::uint64_t>(std::popcount(word));
  }
  return mask;
}

std::uint64_t overlap_count(const BitPlane& moving, const BitPlane& fixed, std::int64_t dy,
                            std::int64_t dx) {
  const auto height = static_cast<std::int64_t>(fixed.height);
  const auto words_per_row = static_cast<std::int64_t>(fixed.words_per_row);
  const std::int64_t first_row = dy < 0 ? -dy : 0;
  const std::int64_t end_row = dy > 0 ? height - dy : height;
  std::uint64_t count = 0;
  for (std::int64_t r = first_row; r < end_row; ++r) {
    const std::uint64_t* fixed_row = fixed.words.data() + r * words_per_row;
    const std::uint64_t* moving_row = moving.words.data() + (r + dy) * words_per_row;
    for (std::int64_t j = 0; j < words_per_row; ++j) {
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

}  // namespace halvo::alignment
