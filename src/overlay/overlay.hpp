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

// Lays two gray planes of the same size over each other, dark tissue on light glass: the
// reference's tissue in magenta, the aligned image's in green. Red and blue are the aligned gray,
// green the reference gray: where only the reference is dark the pixel is magenta, where only the
// aligned image is dark it is green, where both agree it is gray, and glass stays white.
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

// A gray plane as an RGB picture.
[[nodiscard]] RgbPicture gray_picture(const std::vector<std::uint8_t>& gray, std::uint32_t width,
                                      std::uint32_t height);

// Two pictures side by side on white, each shrunk (downscale) so that its longer side is at most
// `side`: `left` from the top-left corner, `right` just right of it from the top edge.
[[nodiscard]] RgbPicture side_by_side(const RgbPicture& left, const RgbPicture& right,
                                      std::uint32_t side);

}  // namespace halvo::overlay
