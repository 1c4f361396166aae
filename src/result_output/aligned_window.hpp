#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "failure/error.hpp"
#include "geometry/landed_window.hpp"

namespace halvo::result_output {

// The window at the best offset of enlarge step k, taken straight from the image to be aligned
// without building the step's canvas: output pixel (r, c) is frame pixel (r + row_offset − 100 k,
// c + column_offset − 100 k), white where that lies outside the frame or outside the placed image
// (placed by geometry::place_in_frame, as fitting places it): the image inside
// geometry::landed_window, white around it.
[[nodiscard]] std::vector<std::uint8_t> crop_aligned_window(
    std::span<const std::uint8_t> ihc_rgb, std::uint32_t ihc_width, std::uint32_t ihc_height,
    std::uint32_t fix_width, std::uint32_t fix_height, std::uint32_t enlarge_step,
    std::uint32_t row_offset, std::uint32_t column_offset);

// Writes the aligned image as an 8-bit RGB PNG named after the stem (naming::output_name),
// replacing any file of that name only once the new one is complete. The error names the output file.
[[nodiscard]] failure::Result<void> write_aligned_image(std::string_view ihc_stem,
                                                        std::uint32_t fix_width,
                                                        std::uint32_t fix_height,
                                                        std::span<const std::uint8_t> aligned_rgb);

}  // namespace halvo::result_output
