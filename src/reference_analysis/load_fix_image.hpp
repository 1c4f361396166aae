#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "failure/error.hpp"
#include "image_io/decoded_image.hpp"

namespace halvo::reference_analysis {

// Images of this many pixels or more in width or height are refused after decoding.
inline constexpr std::uint32_t size_limit = 5000;

// Why an image could not be loaded: the reader failed, or the image is too large.
struct LoadFailure {
  enum class Kind { unreadable, too_large };
  Kind kind = Kind::unreadable;
  failure::Error error;  // the reader's error when unreadable
};

template <class T>
using LoadResult = tl::expected<T, LoadFailure>;

// Reads and decodes `path`, then applies the size limit (width tested first, then height).
// Shared by the reference and the images to be aligned.
[[nodiscard]] LoadResult<image_io::DecodedImage> load_checked_image(const std::string& path);

// The reference image as the analysis and the alignment see it: its size and its 8-bit gray
// plane (row-major, stride = width).
struct FixImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> luma;
};

[[nodiscard]] LoadResult<FixImage> load_fix_image(const std::string& fix_path);

}  // namespace halvo::reference_analysis
