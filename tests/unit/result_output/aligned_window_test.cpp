// The border rule and the crop of the aligned window.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "geometry/enlarge_steps.hpp"
#include "oracles/canvas.hpp"
#include "result_output/aligned_window.hpp"

namespace halvo::result_output {
namespace {

TEST(OffsetOnBorder, EitherAxisAtZeroOrAtSpanMinusOne) {
  struct Case {
    std::uint32_t row_offset, column_offset, k;
    bool on_border;
  };
  // The range grows with the step: offsets run from 0 to 200 × k − 1. So 199 is on the border at
  // step 1 but not at step 2, where the last offset is 399, and at step 7 it is 1399.
  const Case cases[] = {
      {100, 100, 1, false}, {198, 1, 1, false}, {199, 100, 1, true},  {100, 199, 1, true},
      {0, 100, 1, true},    {100, 0, 1, true},  {0, 0, 1, true},      {1398, 1398, 7, false},
      {1399, 5, 7, true},   {5, 1399, 7, true}, {199, 199, 2, false}, {399, 200, 2, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::to_string(test.row_offset) + "," + std::to_string(test.column_offset) +
                 " step " + std::to_string(test.k));
    EXPECT_EQ(geometry::offset_on_border(test.row_offset, test.column_offset, test.k),
              test.on_border);
  }
}

// The crop is computed straight from the image; the oracle instead builds the full canvas and cuts
// the window out of it. Both must give the same bytes.
TEST(CropAlignedWindow, SameBytesAsCroppingTheColourCanvas) {
  std::mt19937 random(11);
  const std::uint32_t fix_w = 7;
  const std::uint32_t fix_h = 5;
  // The images are equal to the 7 × 5 frame, larger, smaller, or larger on one side and smaller on
  // the other, so that each axis meets its own case.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{7, 5}, {10, 9}, {11, 5}, {12, 2},
                                                           {7, 8}, {3, 9},  {4, 3},  {1, 1}};
  for (const auto& [w, h] : sizes) {
    std::vector<std::uint8_t> rgb(3 * std::size_t{w} * h);
    for (std::uint8_t& byte : rgb) {
      byte = static_cast<std::uint8_t>(random());
    }
    for (const std::uint32_t k : {1U, 2U}) {
      const geometry::StepGeometry g = geometry::step_geometry(fix_w, fix_h, k);
      // One canvas serves every offset of a step, since the offset only moves the window over it.
      const std::vector<std::uint8_t> canvas =
          oracles::build_rgb_canvas(rgb, w, h, fix_w, fix_h, k);
      // Every offset near the frame, where the window and the image overlap in all ways, plus
      // the corners of the range.
      std::vector<std::pair<std::uint32_t, std::uint32_t>> offsets = {
          {0, 0}, {0, g.offset_span - 1}, {g.offset_span - 1, 0}};
      // The reach of 13 exceeds the longest image side, 12. The margin is 100 at step 1, so the
      // unsigned subtraction stays above zero. This gives 27 × 27 offsets besides the three
      // corners.
      for (std::uint32_t row_offset = g.margin - 13; row_offset <= g.margin + 13; ++row_offset) {
        for (std::uint32_t column_offset = g.margin - 13; column_offset <= g.margin + 13;
             ++column_offset) {
          offsets.emplace_back(row_offset, column_offset);
        }
      }
      for (const auto& [row_offset, column_offset] : offsets) {
        ASSERT_EQ(
            crop_aligned_window(rgb, w, h, fix_w, fix_h, k, row_offset, column_offset),
            oracles::crop_window(canvas, g.canvas_width, row_offset, column_offset, fix_w, fix_h))
            << w << "x" << h << " step " << k << " at " << row_offset << "," << column_offset;
      }
    }
  }
}

TEST(CropAlignedWindow, ShiftedByTheOffset) {
  // A best offset of (100 − 3, 100 + 2) at step 1 shows the image 3 rows down and 2 columns
  // left: its first 3 rows and last 2 columns are white.
  const std::uint32_t size = 6;
  std::vector<std::uint8_t> rgb(3 * size * size, 10);
  // At step 1 the offset (100, 100) means no shift. A smaller row offset moves the image down and
  // a larger column offset moves it left, so the signs of the two shifts are opposite to those of
  // the offsets.
  const std::vector<std::uint8_t> aligned =
      crop_aligned_window(rgb, size, size, size, size, 1, 97, 102);
  for (std::uint32_t r = 0; r < size; ++r) {
    for (std::uint32_t c = 0; c < size; ++c) {
      // With a size of 6, rows 0 to 2 and columns 4 and 5 are white; what remains is the image's
      // gray 10.
      const std::uint8_t expected = r < 3 || c >= size - 2 ? 255 : 10;
      EXPECT_EQ(aligned[3 * (r * size + c)], expected) << r << "," << c;
    }
  }
}

TEST(LandedWindow, CoversExactlyTheImagesPixelsMovedByTheShift) {
  // Image pixels are never white, so the output's non-white pixels are where the image landed;
  // each must be the image pixel (r - row_shift, c - col_shift). Sizes larger, smaller and equal
  // to the frame, offsets across the whole range of two steps.
  const std::uint32_t fix_w = 9;
  const std::uint32_t fix_h = 6;
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{9, 6}, {13, 10}, {4, 3}, {12, 4}};
  for (const auto& [w, h] : sizes) {
    std::vector<std::uint8_t> rgb(3 * std::size_t{w} * h);
    for (std::size_t i = 0; i < rgb.size(); ++i) {
      // Values stay within 0 to 249, so 255 can only come from padding. The first channels of
      // successive pixels differ by 3 modulo 250 and repeat only after 250 pixels. The largest
      // image has 130, so each pixel has its own value and a wrong shift cannot go unnoticed.
      rgb[i] = static_cast<std::uint8_t>(i % 250);
    }
    for (const std::uint32_t k : {1U, 2U}) {
      const std::uint32_t span = 2 * geometry::margin_per_step * k;
      // The strides of 7 and 5 thin out the range: at step 1 they leave 29 × 40 offsets of 200 ×
      // 200. x0 is the row offset and x1 the column offset.
      for (std::uint32_t x0 = 0; x0 < span; x0 += 7) {
        for (std::uint32_t x1 = 0; x1 < span; x1 += 5) {
          const std::vector<std::uint8_t> aligned =
              crop_aligned_window(rgb, w, h, fix_w, fix_h, k, x0, x1);
          const geometry::LandedWindow window =
              geometry::landed_window(w, h, fix_w, fix_h, k, x0, x1);
          std::uint64_t landed = 0;
          for (std::uint32_t r = 0; r < fix_h; ++r) {
            for (std::uint32_t c = 0; c < fix_w; ++c) {
              // The window's ends are exclusive, so an empty window has no pixel inside.
              const bool inside = r >= window.row_begin && r < window.row_end &&
                                  c >= window.col_begin && c < window.col_end;
              const std::uint8_t shown = aligned[3 * (std::size_t{r} * fix_w + c)];
              // This holds in both directions: a pixel inside must not be white, and one outside
              // must be.
              ASSERT_EQ(shown != 255, inside) << w << "x" << h << " step " << k << " at " << x0
                                              << "," << x1 << " pixel " << r << "," << c;
              if (inside) {
                ++landed;
                // The shift leads from image to frame, so it is subtracted to get back: with a row
                // shift of 3, frame row 3 shows image row 0.
                const std::int64_t source_row = r - window.row_shift;
                const std::int64_t source_col = c - window.col_shift;
                ASSERT_EQ(shown, rgb[3 * static_cast<std::size_t>(source_row * w + source_col)]);
              }
            }
          }
          // The window's own count must match the pixels found, including 0 when the image misses
          // the frame.
          ASSERT_EQ(window.pixels(), landed);
        }
      }
    }
  }
}

}  // namespace
}  // namespace halvo::result_output
