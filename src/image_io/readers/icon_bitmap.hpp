#pragma once

// The bitmap flavour of an ICO entry, decoded by the BMP reader's device-independent bitmap code
// (bmp.cpp) because it is that format without its file header.
#include <cstdint>
#include <span>

#include "failure/error.hpp"
#include "image_io/decoded_image.hpp"
#include "image_io/limits.hpp"

namespace halvo::image_io {

// Decodes one ICO bitmap entry: a bitmap header whose height counts the colour image and the
// 1-bit AND mask after it, the palette, the colour pixels, then the mask. Delivers 8-bit RGBA:
// alpha from the mask (bit 1 → 0, else 255), except for a 32-bit entry whose own alpha bytes are
// not all 0, which keeps them. Errors name ICO.
[[nodiscard]] failure::Result<DecodedImage> read_icon_bitmap(std::span<const std::uint8_t> entry,
                                                             const Limits& limits);

}  // namespace halvo::image_io
