#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "failure/error.hpp"

namespace halvo::result_output {

// True when the offset lies on the border of the range searched at enlarge step k: either axis at
// 0 or at 200 × k − 1. Such an offset is not used; the next, larger step runs instead.
[[nodiscard]] bool offset_on_border(std::uint32_t row_offset, std::uint32_t column_offset,
                                    std::uint32_t enlarge_step);

// The window at the best offset of enlarge step k, taken straight from the image to be aligned
// without building the step's canvas: output pixel (r, c) is frame pixel (r + row_offset − 100 k,
// c + column_offset − 100 k), white where that lies outside the frame or outside the placed image
// (placed by geometry::place_in_frame, as fitting places it).
[[nodiscard]] std::vector<std::uint8_t> crop_aligned_window(
    std::span<const std::uint8_t> ihc_rgb, std::uint32_t ihc_width, std::uint32_t ihc_height,
    std::uint32_t fix_width, std::uint32_t fix_height, std::uint32_t enlarge_step,
    std::uint32_t row_offset, std::uint32_t column_offset);

// The stem of the path's last component: the name up to its last dot, or the whole name when it
// has no dot or its only dot is its first character ("scan.01.png" → "scan.01", ".hidden" →
// ".hidden"). Empty when the path has no last component to take a stem from (it ends in a slash,
// "." or "..").
[[nodiscard]] std::optional<std::string> take_ihc_stem(std::string_view ihc_path);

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

// The output file's name: the stem followed by "_new.png", in the working directory.
[[nodiscard]] std::string output_name(std::string_view ihc_stem);

// Writes the aligned image as an 8-bit RGB PNG named after the stem, replacing any file of that
// name only once the new one is complete. The error names the output file.
[[nodiscard]] failure::Result<void> write_aligned_image(std::string_view ihc_stem,
                                                        std::uint32_t fix_width,
                                                        std::uint32_t fix_height,
                                                        std::span<const std::uint8_t> aligned_rgb);

}  // namespace halvo::result_output
