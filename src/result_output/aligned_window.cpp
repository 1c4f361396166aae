#include "result_output/aligned_window.hpp"

#include <algorithm>

#include "alignment/canvas.hpp"
#include "alignment/frame_placement.hpp"
#include "image_io/png_writer.hpp"

namespace halvo::result_output {

namespace {

inline constexpr std::uint8_t white = 255;
inline constexpr std::size_t rgb_bytes = 3;
inline constexpr std::string_view output_suffix = "_new.png";

}  // namespace

bool offset_on_border(std::uint32_t x0, std::uint32_t x1, std::uint32_t enlarge_step) {
  const std::uint32_t last = 2 * alignment::margin_per_step * enlarge_step - 1;
  return x0 == 0 || x0 == last || x1 == 0 || x1 == last;
}

std::vector<std::uint8_t> crop_window(std::span<const std::uint8_t> rgb_canvas,
                                      std::uint32_t canvas_width, std::uint32_t x0,
                                      std::uint32_t x1, std::uint32_t fix_width,
                                      std::uint32_t fix_height) {
  std::vector<std::uint8_t> aligned;
  aligned.reserve(rgb_bytes * fix_width * std::size_t{fix_height});
  for (std::uint32_t r = 0; r < fix_height; ++r) {
    const auto row = rgb_canvas.subspan(rgb_bytes * ((std::size_t{x0} + r) * canvas_width + x1),
                                        rgb_bytes * fix_width);
    aligned.insert(aligned.end(), row.begin(), row.end());
  }
  return aligned;
}

LandedWindow landed_window(std::uint32_t ihc_width, std::uint32_t ihc_height,
                           std::uint32_t fix_width, std::uint32_t fix_height,
                           std::uint32_t enlarge_step, std::uint32_t x0, std::uint32_t x1) {
  const alignment::FramePlacement place =
      alignment::place_in_frame(ihc_width, ihc_height, fix_width, fix_height);
  const std::int64_t margin = std::int64_t{alignment::margin_per_step} * enlarge_step;
  // Output pixel (r, c) shows frame pixel (r + dy, c + dx); the placed image covers frame rows
  // [dst_row0, dst_row0 + rows) and columns [dst_col0, dst_col0 + cols).
  const std::int64_t dy = std::int64_t{x0} - margin;
  const std::int64_t dx = std::int64_t{x1} - margin;
  const auto clamp = [](std::int64_t value, std::uint32_t size) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, size));
  };
  LandedWindow window;
  window.row_begin = clamp(std::int64_t{place.dst_row0} - dy, fix_height);
  window.row_end = clamp(std::int64_t{place.dst_row0} + place.rows - dy, fix_height);
  window.col_begin = clamp(std::int64_t{place.dst_col0} - dx, fix_width);
  window.col_end = clamp(std::int64_t{place.dst_col0} + place.cols - dx, fix_width);
  window.row_shift = std::int64_t{place.dst_row0} - place.src_row0 - dy;
  window.col_shift = std::int64_t{place.dst_col0} - place.src_col0 - dx;
  return window;
}

std::vector<std::uint8_t> crop_aligned_window(std::span<const std::uint8_t> ihc_rgb,
                                              std::uint32_t ihc_width, std::uint32_t ihc_height,
                                              std::uint32_t fix_width, std::uint32_t fix_height,
                                              std::uint32_t enlarge_step, std::uint32_t x0,
                                              std::uint32_t x1) {
  std::vector<std::uint8_t> aligned(rgb_bytes * fix_width * std::size_t{fix_height}, white);
  const LandedWindow window =
      landed_window(ihc_width, ihc_height, fix_width, fix_height, enlarge_step, x0, x1);
  if (window.empty()) {
    return aligned;
  }
  const auto row_bytes = std::size_t{window.col_end - window.col_begin} * rgb_bytes;
  for (std::int64_t r = window.row_begin; r < window.row_end; ++r) {
    const std::int64_t image_row = r - window.row_shift;
    const std::int64_t image_col = window.col_begin - window.col_shift;
    const auto source = ihc_rgb.subspan(
        rgb_bytes * static_cast<std::size_t>(image_row * ihc_width + image_col), row_bytes);
    std::copy(source.begin(), source.end(),
              aligned.begin() +
                  static_cast<std::ptrdiff_t>(
                      rgb_bytes * static_cast<std::size_t>(r * fix_width + window.col_begin)));
  }
  return aligned;
}

std::string output_name(std::string_view ihc_stem) {
  return std::string(ihc_stem) + std::string(output_suffix);
}

failure::Result<void> write_aligned_image(std::string_view ihc_stem, std::uint32_t fix_width,
                                          std::uint32_t fix_height,
                                          std::span<const std::uint8_t> aligned_rgb) {
  return image_io::write_rgb_png(output_name(ihc_stem), fix_width, fix_height, aligned_rgb);
}

}  // namespace halvo::result_output
