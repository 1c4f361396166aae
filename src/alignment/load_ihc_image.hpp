#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reference_analysis/load_fix_image.hpp"

namespace halvo::alignment {

// The stem of the path's last component: the name up to its last dot, or the whole name when it
// has no dot or its only dot is its first character ("scan.01.png" → "scan.01", ".hidden" →
// ".hidden"). Empty when the path has no last component to take a stem from (it ends in a slash,
// "." or "..").
[[nodiscard]] std::optional<std::string> take_ihc_stem(std::string_view ihc_path);

// An image to be aligned, decoded and converted: its gray plane (stride = width) and its 8-bit RGB
// pixels (stride = 3 × width). The decoded image itself is not kept.
struct IhcImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> luma;
  std::vector<std::uint8_t> rgb;
};

// Reads and decodes `ihc_path` with the same rules and size limit as the reference, then converts
// it to gray and to RGB.
[[nodiscard]] reference_analysis::LoadResult<IhcImage> load_ihc_image(const std::string& ihc_path);

}  // namespace halvo::alignment
