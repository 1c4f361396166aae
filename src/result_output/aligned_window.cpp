#include "result_output/aligned_window.hpp"

#include <algorithm>

#include "geometry/enlarge_steps.hpp"
#include "geometry/frame_placement.hpp"
#include "image_io/png_writer.hpp"

namespace halvo::result_output {

namespace {

inline constexpr std::uint8_t white = 255;
inline constexpr std::size_t rgb_bytes = 3;
inline constexpr std::string_view output_suffix = "_new.png";

}  // namespace

bool offset_on_border(std::uint32_t row_offset, std::uint32_t column_offset,
                      std::uint32_t enlarge_step) {
  const std::uint32_t last = 2 * geometry::margin_per_step * enlarge_step - 1;
  return row_offset == 0 || row_offset == last || column_offset == 0 || column_offset == last;
}

LandedWindow landed_window(std::uint32_t ihc_width, std::uint32_t ihc_height,
                           std::uint32_t fix_width, std::uint32_t fix_height,
                           std::uint32_t enlarge_step, std::uint32_t row_offset,
                           std::uint32_t column_offset) {
  const geometry::FramePlacement place =
      geometry::place_in_frame(ihc_width, ihc_height, fix_width, fix_height);
  const std::int64_t margin = std::int64_t{geometry::margin_per_step} * enlarge_step;
  // Output pixel (r, c) shows frame pixel (r + dy, c + dx); the placed image covers frame rows
  // [dst_row0, dst_row0 + rows) and columns [dst_col0, dst_col0 + cols).
  const std::int64_t dy = std::int64_t{row_offset} - margin;
  const std::int64_t dx = std::int64_t{column_offset} - margin;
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
                                              std::uint32_t enlarge_step, std::uint32_t row_offset,
                                              std::uint32_t column_offset) {
  std::vector<std::uint8_t> aligned(rgb_bytes * fix_width * std::size_t{fix_height}, white);
  const LandedWindow window =
      landed_window(ihc_width, ihc_height, fix_width, fix_height, enlarge_step, row_offset,
                    column_offset);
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

std::optional<std::string> take_ihc_stem(std::string_view ihc_path) {
  const std::size_t slash = ihc_path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? ihc_path : ihc_path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return std::nullopt;
  }
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return std::string(name);
  }
  return std::string(name.substr(0, dot));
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
