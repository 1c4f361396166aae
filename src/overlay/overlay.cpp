/*
 * Builds RGB pictures from gray planes and shrinks or joins them. Gray planes hold one byte a
 * pixel and pictures three, both row by row without padding, so pixel i of a plane becomes bytes
 * 3i to 3i + 2 of a picture. Shrinking averages blocks of source pixels, and the side-by-side
 * layout shrinks both of its parts that way before copying them onto a white canvas.
 */
#include "overlay/overlay.hpp"

#include <algorithm>

#include "image_io/convert.hpp"

namespace halvo::overlay {

// Both planes must hold at least width * height bytes; their sizes are not checked here.
RgbPicture compose_overlay(const std::vector<std::uint8_t>& reference_gray,
                           const std::vector<std::uint8_t>& aligned_gray, std::uint32_t width,
                           std::uint32_t height) {
  RgbPicture picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  // Tissue absorbs light: the reference's tissue takes away green, the aligned image's takes away
  // red and blue, so each image's tissue shows in its own colour and white glass stays white.
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    picture.rgb[i * 3 + 0] = aligned_gray[i];
    picture.rgb[i * 3 + 1] = reference_gray[i];
    picture.rgb[i * 3 + 2] = aligned_gray[i];
  }
  return picture;
}

std::vector<std::uint8_t> gray_on_frame(const image_io::DecodedImage& image, std::uint32_t width,
                                        std::uint32_t height) {
  constexpr std::uint8_t white = 255;
  const std::vector<std::uint8_t> gray = image_io::convert_to_gray(image);
  if (image.width == width && image.height == height) {
    return gray;
  }
  // Starting from white makes the uncovered part of the frame look like empty glass.
  std::vector<std::uint8_t> framed(std::size_t{width} * height, white);
  for (std::uint32_t y = 0; y < std::min(height, image.height); ++y) {
    for (std::uint32_t x = 0; x < std::min(width, image.width); ++x) {
      // Source and frame rows differ in length, so each side is indexed with its own width.
      framed[std::size_t{y} * width + x] = gray[std::size_t{y} * image.width + x];
    }
  }
  return framed;
}

namespace {

// The source range [begin, end) that target index `t` of `target_size` covers.
std::pair<std::uint64_t, std::uint64_t> source_span(std::uint64_t t, std::uint64_t source_size,
                                                    std::uint64_t target_size) {
  // Neighbouring spans meet without gap or overlap, since one span's end is computed like the next
  // one's begin. Shrinking 5 pixels to 2 gives [0, 2) and [2, 5). The max keeps a span at least
  // one pixel long, so the averaging never divides by zero.
  const std::uint64_t begin = t * source_size / target_size;
  const std::uint64_t end = std::max(begin + 1, (t + 1) * source_size / target_size);
  return {begin, end};
}

}  // namespace

RgbPicture downscale(const RgbPicture& picture, std::uint32_t longest_side) {
  const std::uint32_t longer = std::max(picture.width, picture.height);
  // A limit of 0 means no limit, which also keeps the divisions below away from a zero target
  // size.
  if (longest_side == 0 || longer <= longest_side) {
    return picture;
  }
  // Scales both sides by the same ratio: 4000 × 3000 with a limit of 800 becomes 800 × 600. The
  // product is taken in 64 bits so it cannot wrap, and a very thin side, such as 3 of 5000, stays
  // at 1 instead of vanishing.
  const auto scaled = [&](std::uint32_t side) {
    return std::max<std::uint32_t>(
        1, static_cast<std::uint32_t>(std::uint64_t{side} * longest_side / longer));
  };
  RgbPicture small{scaled(picture.width), scaled(picture.height), {}};
  small.rgb.resize(std::size_t{small.width} * small.height * 3);
  for (std::uint32_t ty = 0; ty < small.height; ++ty) {
    const auto [y0, y1] = source_span(ty, picture.height, small.height);
    for (std::uint32_t tx = 0; tx < small.width; ++tx) {
      const auto [x0, x1] = source_span(tx, picture.width, small.width);
      std::uint64_t sums[3] = {0, 0, 0};
      for (std::uint64_t y = y0; y < y1; ++y) {
        for (std::uint64_t x = x0; x < x1; ++x) {
          for (std::size_t c = 0; c < 3; ++c) {
            sums[c] += picture.rgb[(y * picture.width + x) * 3 + c];
          }
        }
      }
      const std::uint64_t count = (y1 - y0) * (x1 - x0);
      for (std::size_t c = 0; c < 3; ++c) {
        // Adding half the count rounds to nearest: a sum of 10 over 4 pixels gives (10 + 2) / 4 =
        // 3, where plain division would give 2.
        small.rgb[(std::size_t{ty} * small.width + tx) * 3 + c] =
            static_cast<std::uint8_t>((sums[c] + count / 2) / count);
      }
    }
  }
  return small;
}

RgbPicture gray_picture(const std::vector<std::uint8_t>& gray, std::uint32_t width,
                        std::uint32_t height) {
  RgbPicture picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    picture.rgb[i * 3 + 0] = picture.rgb[i * 3 + 1] = picture.rgb[i * 3 + 2] = gray[i];
  }
  return picture;
}

RgbPicture side_by_side(const RgbPicture& left, const RgbPicture& right, std::uint32_t side) {
  constexpr std::uint8_t white = 255;
  const RgbPicture small_left = downscale(left, side);
  const RgbPicture small_right = downscale(right, side);
  // The canvas is as wide as both parts together and as high as the taller one; below the shorter
  // part it stays white.
  RgbPicture pair{
      small_left.width + small_right.width, std::max(small_left.height, small_right.height), {}};
  pair.rgb.assign(std::size_t{pair.width} * pair.height * 3, white);
  // Copies a part row by row, because the canvas rows are longer than the part's. `column` counts
  // pixels and is multiplied by 3 together with the row offset.
  const auto place = [&pair](const RgbPicture& part, std::uint32_t column) {
    for (std::uint32_t y = 0; y < part.height; ++y) {
      const auto row = part.rgb.begin() + std::ptrdiff_t{y} * part.width * 3;
      std::copy(row, row + std::ptrdiff_t{part.width} * 3,
                pair.rgb.begin() + (std::ptrdiff_t{y} * pair.width + column) * 3);
    }
  };
  place(small_left, 0);
  place(small_right, small_left.width);
  return pair;
}

}  // namespace halvo::overlay
