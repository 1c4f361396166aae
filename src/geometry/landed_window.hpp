#pragma once

// Where the image to be aligned lands in the output at an enlarge step's offset, and which offsets
// of a step are usable: the geometry that the search's acceptance, the crop of the output and the
// overlay's measure share.
#include <cstdint>

namespace halvo::geometry {

// True when the offset lies on the border of the range searched at enlarge step k: either axis at
// 0 or at 200 × k − 1. Such an offset is not used; the next, larger step runs instead.
[[nodiscard]] bool offset_on_border(std::uint32_t row_offset, std::uint32_t column_offset,
                                    std::uint32_t enlarge_step);

// Where the image to be aligned lands in the output: output rows [row_begin, row_end) and columns
// [col_begin, col_end) show its pixels, moved by (row_shift, col_shift) (image pixel (r, c) at
// output pixel (r + row_shift, c + col_shift), fit-to-frame included); the rest of the output is
// white padding. An empty window (begin == end) when nothing of the image lands in the frame.
struct LandedWindow {
  std::uint32_t row_begin = 0;
  std::uint32_t row_end = 0;
  std::uint32_t col_begin = 0;
  std::uint32_t col_end = 0;
  std::int64_t row_shift = 0;
  std::int64_t col_shift = 0;

  [[nodiscard]] bool empty() const { return row_begin >= row_end || col_begin >= col_end; }
  [[nodiscard]] std::uint64_t pixels() const {
    return empty() ? 0 : std::uint64_t{row_end - row_begin} * (col_end - col_begin);
  }
};

// The window of the output written at enlarge step k and the best offset (row_offset,
// column_offset), the score line's x0 and x1.
[[nodiscard]] LandedWindow landed_window(std::uint32_t ihc_width, std::uint32_t ihc_height,
                                         std::uint32_t fix_width, std::uint32_t fix_height,
                                         std::uint32_t enlarge_step, std::uint32_t row_offset,
                                         std::uint32_t column_offset);

}  // namespace halvo::geometry
