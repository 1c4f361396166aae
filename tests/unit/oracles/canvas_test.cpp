// The padded canvases of a step: white margins, both canvases holding the image at the same place,
// and the window cut from a canvas.
#include <gtest/gtest.h>

#include <random>

#include "alignment/fit_to_frame.hpp"
#include "geometry/enlarge_steps.hpp"
#include "oracles/canvas.hpp"

namespace halvo::oracles {
namespace {

using alignment::fit_to_frame;
using geometry::step_geometry;
using geometry::StepGeometry;

TEST(BuildLumaCanvas, FrameAtMarginWhiteElsewhere) {
  const std::uint32_t fix_w = 3;
  const std::uint32_t fix_h = 2;
  const std::vector<std::uint8_t> fitted = {1, 2, 3, 4, 5, 6};
  for (std::uint32_t k : {1U, 2U}) {
    SCOPED_TRACE(k);
    const StepGeometry g = step_geometry(fix_w, fix_h, k);
    const std::vector<std::uint8_t> canvas = build_luma_canvas(fitted, fix_w, fix_h, k);
    ASSERT_EQ(canvas.size(), std::size_t{g.canvas_width} * g.canvas_height);
    std::size_t non_white = 0;
    for (std::size_t i = 0; i < canvas.size(); ++i) {
      non_white += canvas[i] != 255 ? 1 : 0;
    }
    EXPECT_EQ(non_white, 6U);
    for (std::uint32_t r = 0; r < fix_h; ++r) {
      for (std::uint32_t c = 0; c < fix_w; ++c) {
        EXPECT_EQ(canvas[(g.margin + r) * g.canvas_width + g.margin + c], fitted[r * fix_w + c]);
      }
    }
  }
}

TEST(BuildRgbCanvas, TwoByOneOnFiveByFive) {
  const std::vector<std::uint8_t> rgb = {10, 11, 12, 20, 21, 22};
  const StepGeometry g = step_geometry(5, 5, 1);
  const std::vector<std::uint8_t> canvas = build_rgb_canvas(rgb, 2, 1, 5, 5, 1);
  ASSERT_EQ(canvas.size(), 3U * g.canvas_width * g.canvas_height);
  std::vector<std::uint8_t> expected(canvas.size(), 255);
  const std::size_t at = 3 * ((g.margin + 2) * std::size_t{g.canvas_width} + g.margin + 1);
  std::copy(rgb.begin(), rgb.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
  EXPECT_EQ(canvas, expected);
}

// For a gray image laid in colour, every channel of the colour canvas must equal the luma
// canvas built from the fitted plane: both canvases hold the image at the same place.
TEST(BuildRgbCanvas, AgreesWithFittedLumaForEverySizeCase) {
  std::mt19937 random(7);
  const std::uint32_t fix_w = 6;
  const std::uint32_t fix_h = 5;
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{6, 5}, {9, 8}, {8, 5}, {9, 3}, {6, 8},
                                                           {2, 9}, {3, 2}, {6, 2}, {1, 1}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    std::vector<std::uint8_t> gray(std::size_t{w} * h);
    for (std::uint8_t& value : gray) {
      value = static_cast<std::uint8_t>(random() % 255);
    }
    std::vector<std::uint8_t> rgb;
    for (const std::uint8_t value : gray) {
      rgb.insert(rgb.end(), {value, value, value});
    }
    for (std::uint32_t k : {1U, 3U}) {
      const std::vector<std::uint8_t> luma_canvas =
          build_luma_canvas(fit_to_frame(gray, w, h, fix_w, fix_h), fix_w, fix_h, k);
      const std::vector<std::uint8_t> rgb_canvas = build_rgb_canvas(rgb, w, h, fix_w, fix_h, k);
      ASSERT_EQ(rgb_canvas.size(), 3 * luma_canvas.size());
      for (std::size_t i = 0; i < luma_canvas.size(); ++i) {
        ASSERT_EQ(rgb_canvas[3 * i], luma_canvas[i]) << i;
        ASSERT_EQ(rgb_canvas[3 * i + 1], luma_canvas[i]) << i;
        ASSERT_EQ(rgb_canvas[3 * i + 2], luma_canvas[i]) << i;
      }
    }
  }
}

TEST(CropWindow, CutsTheWindowRowByRow) {
  // A 4 x 3 canvas with pixel (y, x) = (y, x, 7); the 2 x 2 window at row 1, column 2.
  std::vector<std::uint8_t> canvas;
  for (std::uint8_t y = 0; y < 3; ++y) {
    for (std::uint8_t x = 0; x < 4; ++x) {
      canvas.insert(canvas.end(), {y, x, 7});
    }
  }
  EXPECT_EQ(crop_window(canvas, 4, 1, 2, 2, 2),
            (std::vector<std::uint8_t>{1, 2, 7, 1, 3, 7, 2, 2, 7, 2, 3, 7}));
}

}  // namespace
}  // namespace halvo::oracles
