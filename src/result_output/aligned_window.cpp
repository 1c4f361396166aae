/*
 * Builds the output image by copying the part of an entry that lands on the reference's canvas,
 * and writes such an image as a PNG. The geometry module decides the window and the shifts; the
 * code here turns them into byte positions in two row-major RGB buffers.
 */
#include "result_output/aligned_window.hpp"

#include <algorithm>

#include "image_io/png_writer.hpp"
#include "naming/entry_stem.hpp"

namespace halvo::result_output {

namespace {

inline constexpr std::uint8_t white = 255;
inline constexpr std::size_t rgb_bytes = 3;

}  // namespace

std::vector<std::uint8_t> crop_aligned_window(std::span<const std::uint8_t> ihc_rgb,
                                              std::uint32_t ihc_width, std::uint32_t ihc_height,
                                              std::uint32_t fix_width, std::uint32_t fix_height,
                                              std::uint32_t enlarge_step, std::uint32_t row_offset,
                                              std::uint32_t column_offset) {
  // The canvas starts white, so pixels the entry does not cover need no further work, and an empty
  // window returns it as it is.
  std::vector<std::uint8_t> aligned(rgb_bytes * fix_width * std::size_t{fix_height}, white);
  const geometry::LandedWindow window = geometry::landed_window(
      ihc_width, ihc_height, fix_width, fix_height, enlarge_step, row_offset, column_offset);
  if (window.empty()) {
    return aligned;
  }
  const auto row_bytes = std::size_t{window.col_end - window.col_begin} * rgb_bytes;
  for (std::int64_t r = window.row_begin; r < window.row_end; ++r) {
    // Undoes the placement: with a row shift of 10, output row 12 comes from entry row 2. Signed
    // 64-bit values keep negative shifts correct.
    const std::int64_t image_row = r - window.row_shift;
    const std::int64_t image_col = window.col_begin - window.col_shift;
    const auto source = ihc_rgb.subspan(
        rgb_bytes * static_cast<std::size_t>(image_row * ihc_width + image_col), row_bytes);
    // On a canvas 10 pixels wide, row 2 and column 4 start at byte 3 × (2 × 10 + 4) = 72.
    std::copy(source.begin(), source.end(),
              aligned.begin() +
                  static_cast<std::ptrdiff_t>(
                      rgb_bytes * static_cast<std::size_t>(r * fix_width + window.col_begin)));
  }
  return aligned;
}

// The size must be the one the pixels were cropped for, as the buffer carries no dimensions.
failure::Result<void> write_aligned_image(std::string_view ihc_stem, std::uint32_t fix_width,
                                          std::uint32_t fix_height,
                                          std::span<const std::uint8_t> aligned_rgb) {
  return image_io::write_rgb_png(naming::output_name(ihc_stem), fix_width, fix_height, aligned_rgb);
}

}  // namespace halvo::result_output
