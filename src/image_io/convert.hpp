#pragma once

#include <cstdint>
#include <vector>

#include "image_io/decoded_image.hpp"

namespace halvo::image_io {

// 8-bit gray, one byte a pixel, alpha dropped (never blended): gray copied; colour by the BT.709
// luma weights in integer arithmetic (2126 R + 7152 G + 722 B) / 10000, truncated; 16-bit values
// reduced by (v + 128) / 257; float luma clamped to [0, 1] and scaled by 255, rounded half away
// from zero. A float luma that is not a number gives 0.
[[nodiscard]] std::vector<std::uint8_t> convert_to_gray(const DecodedImage& image);

// 8-bit RGB, three bytes a pixel, alpha dropped: gray repeated in all channels; 16-bit samples
// reduced by (v + 128) / 257; float samples clamped to [0, 1] and scaled by 255, rounded half away
// from zero (a sample that is not a number gives 0).
[[nodiscard]] std::vector<std::uint8_t> convert_to_rgb(const DecodedImage& image);

}  // namespace halvo::image_io
