// Fitting the image to be aligned into the reference frame.
#include <gtest/gtest.h>

#include <numeric>

#include "alignment/fit_to_frame.hpp"
#include "geometry/frame_placement.hpp"

namespace halvo::alignment {
namespace {

// An image w × h whose pixel (r, c) holds a value that names it, so misplaced copies show.
std::vector<std::uint8_t> numbered_plane(std::uint32_t width, std::uint32_t height) {
  // The product is taken in std::size_t, because two std::uint32_t factors would wrap at 32 bits
  // before the vector saw the size.
  std::vector<std::uint8_t> plane(std::size_t{width} * height);
  std::iota(plane.begin(), plane.end(), std::uint8_t{1});
  // The count from std::iota wraps after 255, and the remainder folds 250 to 0 and 255 to 5, so
  // 255 can only mean white fill in the fitted frame. Values repeat from the 250th pixel on; the
  // largest image below has 72, so each of its pixels is still unique.
  for (std::uint8_t& value : plane) {
    value = static_cast<std::uint8_t>(value % 250);  // stays below white
  }
  return plane;
}

TEST(FitToFrame, FiveCasesPlaceTheImageByTheirOffsets) {
  struct Case {
    const char* name;
    std::uint32_t w, h, fix_w, fix_h;
    geometry::FramePlacement place;  // rows, cols, src_row0, src_col0, dst_row0, dst_col0
  };
  // An odd excess or gap is halved rounding down, so the larger part falls at the bottom or right.
  // Width 9 into 6 leaves 3 over and starts at source column 1; height 2 in 5 leaves 3 free and
  // starts at frame row 1. Each axis is settled by itself, so one may be cropped while the other
  // is padded.
  const Case cases[] = {
      {"same size", 4, 3, 4, 3, {3, 4, 0, 0, 0, 0}},
      {"larger, odd excess on both axes", 9, 8, 6, 5, {5, 6, 1, 1, 0, 0}},
      {"3 rows taller loses the first row and the last two", 5, 8, 5, 5, {5, 5, 1, 0, 0, 0}},
      {"3 rows shorter: one white row above, two below", 5, 2, 5, 5, {2, 5, 0, 0, 1, 0}},
      {"as wide, 2 rows taller", 5, 7, 5, 5, {5, 5, 1, 0, 0, 0}},
      {"2 columns wider, as tall", 7, 5, 5, 5, {5, 5, 0, 1, 0, 0}},
      {"wider, not taller", 9, 2, 5, 5, {2, 5, 0, 2, 1, 0}},
      {"taller, not wider", 2, 9, 5, 5, {5, 2, 2, 0, 0, 1}},
      {"smaller: 2 x 1 on 5 x 5 lands in row 2, columns 1 and 2", 2, 1, 5, 5, {1, 2, 0, 0, 2, 1}},
      {"smaller on one axis only", 5, 3, 5, 5, {3, 5, 0, 0, 1, 0}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::vector<std::uint8_t> image = numbered_plane(test.w, test.h);
    const std::vector<std::uint8_t> fitted =
        fit_to_frame(image, test.w, test.h, test.fix_w, test.fix_h);
    // The size must hold before the loops index the result, hence an assertion that ends the test.
    ASSERT_EQ(fitted.size(), std::size_t{test.fix_w} * test.fix_h);
    std::size_t copied = 0;
    for (std::uint32_t r = 0; r < test.fix_h; ++r) {
      for (std::uint32_t c = 0; c < test.fix_w; ++c) {
        const bool inside = r >= test.place.dst_row0 && r < test.place.dst_row0 + test.place.rows &&
                            c >= test.place.dst_col0 && c < test.place.dst_col0 + test.place.cols;
        // The image is indexed only when inside holds, which keeps the subtractions from going
        // below zero. For 9 x 2 on 5 x 5, frame pixel (1, 0) reads image row 0 + 1 - 1 = 0 and
        // column 2, which holds 3.
        const std::uint8_t expected =
            inside ? image[(test.place.src_row0 + r - test.place.dst_row0) * test.w +
                           test.place.src_col0 + c - test.place.dst_col0]
                   : 255;
        ASSERT_EQ(fitted[r * test.fix_w + c], expected) << "row " << r << " column " << c;
        copied += inside ? 1 : 0;
      }
    }
    // This checks the table itself: a placement reaching past the frame would count fewer pixels
    // than rows times cols.
    EXPECT_EQ(copied, std::size_t{test.place.rows} * test.place.cols);
  }
}

TEST(FitToFrame, EmptyImageOrEmptyFrame) {
  // One zero dimension is enough to make the image empty, and the 4 x 2 frame still comes back as
  // 8 white pixels.
  EXPECT_EQ(fit_to_frame({}, 0, 3, 4, 2), std::vector<std::uint8_t>(8, 255));
  EXPECT_EQ(fit_to_frame({}, 3, 0, 4, 2), std::vector<std::uint8_t>(8, 255));
  const std::vector<std::uint8_t> image = numbered_plane(3, 3);
  EXPECT_TRUE(fit_to_frame(image, 3, 3, 0, 5).empty());
  EXPECT_TRUE(fit_to_frame(image, 3, 3, 5, 0).empty());
}

}  // namespace
}  // namespace halvo::alignment
