#include "overlay/overlay.hpp"

#include <gtest/gtest.h>

namespace halvo::overlay {
namespace {

// A 6 × 4 plane, white with a dark 2 × 2 square whose top-left corner is at (row, column).
std::vector<std::uint8_t> square_at(std::uint32_t row, std::uint32_t column) {
  std::vector<std::uint8_t> plane(6 * 4, 255);
  for (std::uint32_t y = row; y < row + 2; ++y) {
    for (std::uint32_t x = column; x < column + 2; ++x) {
      plane[y * 6 + x] = 20;
    }
  }
  return plane;
}

TEST(Overlay, IdenticalImagesShowNoColour) {
  const auto plane = square_at(1, 2);
  const RgbPicture picture = compose_overlay(plane, plane, 6, 4);
  for (std::size_t i = 0; i < plane.size(); ++i) {
    EXPECT_EQ(picture.rgb[i * 3], plane[i]);
    EXPECT_EQ(picture.rgb[i * 3 + 1], plane[i]);
    EXPECT_EQ(picture.rgb[i * 3 + 2], plane[i]);
  }
}

TEST(Overlay, EachImagesTissueShowsInItsOwnColour) {
  // Dark tissue on white glass. The aligned square sits one column right of the reference's, and
  // a column further right the aligned image has lighter tissue the reference lacks.
  std::vector<std::uint8_t> reference = square_at(1, 2);
  std::vector<std::uint8_t> aligned = square_at(1, 3);
  reference[0 * 6 + 0] = 72;  // reference tissue over a blank aligned image
  aligned[3 * 6 + 5] = 140;
  const RgbPicture picture = compose_overlay(reference, aligned, 6, 4);
  const auto pixel = [&](std::uint32_t row, std::uint32_t column) {
    const std::size_t at = (row * 6 + column) * 3;
    return std::vector<int>{picture.rgb[at], picture.rgb[at + 1], picture.rgb[at + 2]};
  };
  struct Case {
    const char* what;
    std::uint32_t row;
    std::uint32_t column;
    std::vector<int> rgb;
  };
  const Case cases[] = {
      {"reference only: magenta", 1, 2, {255, 20, 255}},
      {"reference only, lighter tissue: magenta", 0, 0, {255, 72, 255}},
      {"both: gray", 1, 3, {20, 20, 20}},
      {"aligned only: green", 1, 4, {20, 255, 20}},
      {"aligned only, lighter tissue: green", 3, 5, {140, 255, 140}},
      {"glass: white", 3, 0, {255, 255, 255}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(pixel(test.row, test.column), test.rgb) << test.what;
  }
}

TEST(Downscale, AveragesAreasToTheLongestSide) {
  RgbPicture picture{4, 2, {}};
  // Two 2 × 2 blocks: left all 10, right 0 and 255 alternating (average 127.5 → 128).
  const std::uint8_t left = 10;
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      const std::uint8_t value = x < 2 ? left : ((x + y) % 2 == 0 ? 0 : 255);
      picture.rgb.insert(picture.rgb.end(), {value, value, value});
    }
  }
  const RgbPicture small = downscale(picture, 2);
  EXPECT_EQ(small.width, 2U);
  EXPECT_EQ(small.height, 1U);
  EXPECT_EQ(small.rgb, (std::vector<std::uint8_t>{10, 10, 10, 128, 128, 128}));
  EXPECT_EQ(downscale(picture, 4).rgb, picture.rgb);
}

}  // namespace
}  // namespace halvo::overlay
