#pragma once

#include <cstdint>
#include <vector>

#include "image_io/decoded_image.hpp"

namespace halvo::overlay {

// An 8-bit RGB picture, row-major, three bytes a pixel.
struct RgbPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// Lays two gray planes of the same size over each other: the reference in magenta (red and blue)
// and the aligned image in green. Where both agree the pixel is neutral gray or white; where only
// the reference is dark it turns green, where only the aligned image is dark it turns magenta.
[[nodiscard]] RgbPicture compose_overlay(const std::vector<std::uint8_t>& reference_gray,
                                         const std::vector<std::uint8_t>& aligned_gray,
                                         std::uint32_t width, std::uint32_t height);

// The aligned image's gray plane on the reference's frame: its top-left corner on the frame's,
// white where it does not reach (aligned outputs always have the reference's size).
[[nodiscard]] std::vector<std::uint8_t> gray_on_frame(const image_io::DecodedImage& image,
                                                      std::uint32_t width, std::uint32_t height);

// Shrinks a picture so that its longer side is at most `longest_side`, averaging the source pixels
// that fall into each target pixel (area average, rounded); a picture already small enough is
// returned unchanged.
[[nodiscard]] RgbPicture downscale(const RgbPicture& picture, std::uint32_t longest_side);

}  // namespace halvo::overlay
