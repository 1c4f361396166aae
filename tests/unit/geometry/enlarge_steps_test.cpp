// The margin, the range of offsets and the canvas size of an enlarge step.
#include <gtest/gtest.h>

#include "geometry/enlarge_steps.hpp"

namespace halvo::geometry {
namespace {

TEST(StepGeometry, MarginSpanAndCanvasSize) {
  const StepGeometry first = step_geometry(640, 480, 1);
  EXPECT_EQ(first.margin, 100U);
  EXPECT_EQ(first.offset_span, 200U);
  EXPECT_EQ(first.canvas_width, 840U);
  EXPECT_EQ(first.canvas_height, 680U);
  const StepGeometry last = step_geometry(640, 480, 7);
  EXPECT_EQ(last.margin, 700U);
  EXPECT_EQ(last.canvas_width, 2040U);
  EXPECT_EQ(last.canvas_height, 1880U);
}

}  // namespace
}  // namespace halvo::geometry
