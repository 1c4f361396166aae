#pragma once

// Loading of the images a run reads: the reference of each pass and every image to be aligned.
// Both are read and decoded by the format's reader, then held to the tool's size limit; the
// reference is kept as a gray plane, an image to be aligned as gray and RGB.
#include <cstdint>
#include <string>
#include <vector>

#include "failure/error.hpp"
#include "image_io/decoded_image.hpp"

namespace halvo::loading {

// Images of this many pixels or more in width or height are refused after decoding.
inline constexpr std::uint32_t size_limit = 5000;

// Reads and decodes `path`, then applies the size limit (width tested first, then height): the
// reader's error, or an error of kind size_limit naming the path.
[[nodiscard]] failure::Result<image_io::DecodedImage> load_checked_image(const std::string& path);

// The reference image as the analysis and the alignment see it: its size and its 8-bit gray
// plane (row-major, stride = width).
struct FixImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> luma;
};

[[nodiscard]] failure::Result<FixImage> load_fix_image(const std::string& fix_path);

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
[[nodiscard]] failure::Result<IhcImage> load_ihc_image(const std::string& ihc_path);

}  // namespace halvo::loading
