#include "overlay/overlay.hpp"

#include <algorithm>

namespace halvo::overlay {

RgbPicture compose_overlay(const std::vector<std::uint8_t>& reference_gray,
                           const std::vector<std::uint8_t>& aligned_gray, std::uint32_t width,
                           std::uint32_t height) {
  RgbPicture picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    picture.rgb[i * 3 + 0] = reference_gray[i];
    picture.rgb[i * 3 + 1] = aligned_gray[i];
    picture.rgb[i * 3 + 2] = reference_gray[i];
  }
  return picture;
}

namespace {

// The source range [begin, end) that target index `t` of `target_size` covers.
std::pair<std::uint64_t, std::uint64_t> source_span(std::uint64_t t, std::uint64_t source_size,
                                                    std::uint64_t target_size) {
  const std::uint64_t begin = t * source_size / target_size;
  const std::uint64_t end = std::max(begin + 1, (t + 1) * source_size / target_size);
  return {begin, end};
}

}  // namespace

RgbPicture downscale(const RgbPicture& picture, std::uint32_t longest_side) {
  const std::uint32_t longer = std::max(picture.width, picture.height);
  if (longest_side == 0 || longer <= longest_side) {
    return picture;
  }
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
        small.rgb[(std::size_t{ty} * small.width + tx) * 3 + c] =
            static_cast<std::uint8_t>((sums[c] + count / 2) / count);
      }
    }
  }
  return small;
}

}  // namespace halvo::overlay
