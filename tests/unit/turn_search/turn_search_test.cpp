// The turn search on sections drawn in the test: one tissue (a ragged outline with holes), drawn
// as the reference and again laid on the glass turned, mirrored, stained otherwise or shrunken, so
// that the turn that lays it back is known exactly.
#include "turn_search/turn_search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "turn_search/planes.hpp"
#include "turn_search/turn_image.hpp"

namespace halvo::turn_search {
namespace {

constexpr std::uint32_t frame_width = 320;
constexpr std::uint32_t frame_height = 240;

struct Stain {
  double tissue;  // gray level of the tissue
  double holes;   // gray level of the larger holes' rims (a vessel wall, stained or not)
};
constexpr Stain reference_stain{150.0, 90.0};
constexpr Stain other_stain{185.0, 200.0};

// The gray level of the tissue at (x, y), relative to its centre, in reference pixels.
double tissue_gray(double x, double y, const Stain& stain) {
  const double radius = std::hypot(x, y);
  const double theta = std::atan2(y, x);
  // A ragged, lopsided outline: no symmetry a turn could mistake.
  const double outline = 95.0 *
                         (1.0 + 0.18 * std::cos(2.0 * theta + 0.4) +
                          0.10 * std::cos(3.0 * theta + 1.3) + 0.06 * std::sin(5.0 * theta + 0.2)) *
                         std::min(1.0, std::abs(x + 95.0) / 60.0 + 0.75);
  if (radius > outline) {
    return 240.0;
  }
  struct Hole {
    double x, y, r;
  };
  constexpr Hole holes[] = {{30, -20, 14}, {-45, 25, 9}, {10, 45, 6}, {-20, -40, 11}};
  for (const Hole& hole : holes) {
    const double d = std::hypot(x - hole.x, y - hole.y);
    if (d < hole.r) {
      return 240.0;
    }
    if (d < hole.r + 3.0) {
      return stain.holes;
    }
  }
  return stain.tissue + 20.0 * std::sin(x * 0.31) * std::cos(y * 0.27);
}

// The section drawn in a width × height image: the tissue shrunk or grown by `scale`, mirrored
// left-right when `mirror`, turned by `angle` degrees counter-clockwise as seen about the image's
// centre, then moved by (shift_x, shift_y); 2 × 2 samples a pixel.
GrayImage draw_section(std::uint32_t width, std::uint32_t height, bool mirror, double angle,
                       double scale, const Stain& stain, double shift_x = 0.0,
                       double shift_y = 0.0) {
  GrayImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
  const double a = angle * std::numbers::pi / 180.0;
  for (std::uint32_t row = 0; row < height; ++row) {
    for (std::uint32_t col = 0; col < width; ++col) {
      double sum = 0.0;
      for (int sample = 0; sample < 4; ++sample) {
        const double dx = col + 0.25 + 0.5 * (sample % 2) - width / 2.0 - shift_x;
        const double dy = row + 0.25 + 0.5 * (sample / 2) - height / 2.0 - shift_y;
        // The inverse of the turn (R(a) (dx, dy) = (cos a dx + sin a dy, −sin a dx + cos a dy)),
        // then of the mirror and the scale.
        double x = std::cos(a) * dx - std::sin(a) * dy;
        const double y = std::sin(a) * dx + std::cos(a) * dy;
        if (mirror) {
          x = -x;
        }
        sum += tissue_gray(x / scale, y / scale, stain);
      }
      image.gray[std::size_t{row} * width + col] = static_cast<std::uint8_t>(std::lround(sum / 4));
    }
  }
  return image;
}

double angle_error(double found, double expected) {
  return std::abs(normal_angle(found - expected));
}

struct TurnedCase {
  double angle;  // as laid on the glass
  bool mirror;
};

TEST(TurnSearch, FindsSectionsTurnedAnywhereOnTheCircle) {
  const GrayImage reference =
      draw_section(frame_width, frame_height, false, 0.0, 1.0, reference_stain);
  const TurnSearch search({reference});
  const TurnedCase cases[] = {{2.0, false},    {7.0, false},  {8.2, false},   {10.0, false},
                              {12.0, false},   {-7.0, true},  {95.0, false},  {183.0, false},
                              {-173.0, false}, {90.0, false}, {180.0, false}, {270.0, false},
                              {0.0, true},     {180.0, true}, {-33.3, false}, {61.7, true}};
  for (const TurnedCase& laid : cases) {
    SCOPED_TRACE(testing::Message()
                 << "laid at " << laid.angle << (laid.mirror ? " mirrored" : ""));
    const bool swapped = swaps_sides(laid.angle);
    const GrayImage entry =
        draw_section(swapped ? frame_height : frame_width, swapped ? frame_width : frame_height,
                     laid.mirror, laid.angle, 1.0, other_stain, 9.0, -6.0);
    const TurnChoice choice = search.choose(entry);
    // Undoing "mirror, then turn by a" is the same again; undoing a turn alone is its opposite.
    const double expected = normal_angle(laid.mirror ? laid.angle : -laid.angle);
    EXPECT_EQ(choice.evidence, Evidence::taken)
        << choice.best.score << " against " << choice.unturned_score << ", margin "
        << choice.margin;
    EXPECT_EQ(choice.taken.mirror, laid.mirror);
    EXPECT_LE(angle_error(choice.taken.angle, expected), angle_uncertainty) << choice.taken.angle;
    EXPECT_GT(choice.tissue_reach, 90.0);
    if (std::remainder(laid.angle, 90.0) == 0.0) {
      EXPECT_EQ(std::remainder(choice.taken.angle, 90.0), 0.0) << "a right angle is exact";
    }
  }
}

TEST(TurnSearch, KeepsUnturnedSectionsOfOtherStainsAndSizesAsTheyLie) {
  const GrayImage reference =
      draw_section(frame_width, frame_height, false, 0.0, 1.0, reference_stain);
  const TurnSearch search({reference});
  for (const double scale : {1.0, 0.95, 1.05}) {
    for (const Stain& stain : {reference_stain, other_stain}) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << ", tissue " << stain.tissue);
      const TurnChoice choice = search.choose(
          draw_section(frame_width, frame_height, false, 0.0, scale, stain, -12.0, 7.0));
      EXPECT_TRUE(choice.taken.is_identity());
      EXPECT_NE(choice.evidence, Evidence::taken);
      EXPECT_LT(std::abs(choice.best.turn.angle), 1.0);
      EXPECT_GE(choice.margin, SearchSettings{}.least_margin);
    }
  }
}

// Another tissue altogether: a long, narrow section with its own holes.
GrayImage draw_foreign(std::uint32_t width, std::uint32_t height) {
  GrayImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
  for (std::uint32_t row = 0; row < height; ++row) {
    for (std::uint32_t col = 0; col < width; ++col) {
      const double x = (col + 0.5 - width / 2.0) / 120.0;
      const double y = (row + 0.5 - height / 2.0 + 0.3 * (col + 0.5 - width / 2.0)) / 40.0;
      const bool hole = std::hypot(x + 0.4, y - 0.2) < 0.12 || std::hypot(x - 0.5, y) < 0.2;
      image.gray[std::size_t{row} * width + col] = x * x + y * y < 1.0 && !hole ? 160 : 238;
    }
  }
  return image;
}

TEST(TurnSearch, TakesNoTurnOnAWeakMatch) {
  // What lies too weakly on the reference at every turn gets none, whatever turn scores best:
  // another tissue, and a blank slide whose only "tissue" is specks of dust and noise.
  const TurnSearch search(
      {draw_section(frame_width, frame_height, false, 0.0, 1.0, reference_stain)});
  GrayImage specks{frame_width, frame_height,
                   std::vector<std::uint8_t>(std::size_t{frame_width} * frame_height)};
  for (std::size_t i = 0; i < specks.gray.size(); ++i) {
    specks.gray[i] = static_cast<std::uint8_t>(236 + (i * 7919 % 13) / 3 - (i % 997 == 0 ? 90 : 0));
  }
  for (const GrayImage& entry : {draw_foreign(frame_width, frame_height), specks}) {
    const TurnChoice choice = search.choose(entry);
    EXPECT_TRUE(choice.taken.is_identity()) << choice.best.turn.angle;
    EXPECT_NE(choice.evidence, Evidence::taken) << choice.best.score;
    if (!choice.best.turn.is_identity() && choice.evidence != Evidence::no_tissue) {
      EXPECT_LT(choice.best.score, SearchSettings{}.least_score);
    }
  }
}

TEST(TurnSearch, TakesNoTurnWithoutTissue) {
  const GrayImage reference =
      draw_section(frame_width, frame_height, false, 0.0, 1.0, reference_stain);
  const GrayImage blank{frame_width, frame_height,
                        std::vector<std::uint8_t>(std::size_t{frame_width} * frame_height, 240)};
  const TurnSearch search({reference});
  EXPECT_EQ(search.choose(blank).evidence, Evidence::no_tissue);
  const TurnSearch blank_reference({blank});
  const TurnChoice choice = blank_reference.choose(reference);
  EXPECT_EQ(choice.evidence, Evidence::no_tissue);
  EXPECT_TRUE(choice.taken.is_identity());
}

TEST(TurnSearch, ScoresTheReferencesThatShowTissue) {
  // The references of a run, one of them blank: the turn is found on the others, and an entry
  // larger than its references is searched at the same scale as they are.
  const GrayImage blank{frame_width, frame_height,
                        std::vector<std::uint8_t>(std::size_t{frame_width} * frame_height, 240)};
  const TurnSearch search(
      {blank, draw_section(frame_width, frame_height, false, 0.0, 1.0, reference_stain),
       draw_section(frame_width, frame_height, false, 0.0, 1.0, other_stain, 15.0, 10.0)});
  for (const std::uint32_t side : {frame_width, 3 * frame_width}) {
    SCOPED_TRACE(testing::Message() << "entry of " << side << " x " << side);
    const TurnChoice choice =
        search.choose(draw_section(side, side, false, 40.0, 1.0, other_stain));
    EXPECT_EQ(choice.evidence, Evidence::taken);
    EXPECT_LE(angle_error(choice.taken.angle, -40.0), angle_uncertainty);
  }
}

// A dark 3 × 3 dot on white, at (x, y) (its centre at x + 0.5, y + 0.5).
RgbImage dot_image(std::uint32_t width, std::uint32_t height, std::uint32_t x, std::uint32_t y) {
  RgbImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3, 255)};
  for (std::uint32_t r = y - 1; r <= y + 1; ++r) {
    for (std::uint32_t c = x - 1; c <= x + 1; ++c) {
      for (int channel = 0; channel < 3; ++channel) {
        image.rgb[(std::size_t{r} * width + c) * 3 + static_cast<std::size_t>(channel)] = 0;
      }
    }
  }
  return image;
}

std::pair<double, double> dark_centre(const RgbImage& image) {
  double sum = 0.0;
  double x = 0.0;
  double y = 0.0;
  for (std::uint32_t row = 0; row < image.height; ++row) {
    for (std::uint32_t col = 0; col < image.width; ++col) {
      const double weight = 255.0 - image.rgb[(std::size_t{row} * image.width + col) * 3];
      sum += weight;
      x += weight * (col + 0.5);
      y += weight * (row + 0.5);
    }
  }
  return {x / sum, y / sum};
}

TEST(TurnImage, MovesAPointWhereTheTurnSays) {
  const Turn turns[] = {{false, 0.0},  {false, 90.0}, {false, 180.0}, {false, -90.0},
                        {true, 0.0},   {true, 90.0},  {false, 7.0},   {true, -12.5},
                        {false, 95.5}, {true, 172.25}};
  for (const Turn& turn : turns) {
    SCOPED_TRACE(testing::Message() << turn.angle << (turn.mirror ? " mirrored" : ""));
    const RgbImage turned = turn_image(dot_image(61, 41, 40, 12), turn);
    EXPECT_EQ(turned.width, swaps_sides(turn.angle) ? 41U : 61U);
    const auto [x, y] = dark_centre(turned);
    const auto [expected_x, expected_y] = turned_point(40.5, 12.5, 61, 41, turn);
    EXPECT_NEAR(x, expected_x, 0.1);
    EXPECT_NEAR(y, expected_y, 0.1);
  }
  // Counter-clockwise as seen: the middle of the right edge goes to the middle of the top edge.
  const auto [x, y] = turned_point(61.0, 20.5, 61, 41, {false, 90.0});
  EXPECT_DOUBLE_EQ(x, 20.5);
  EXPECT_DOUBLE_EQ(y, 0.0);
}

TEST(TurnImage, RightAnglesAreExactTransposes) {
  RgbImage image{5, 3, {}};
  for (std::uint8_t value = 0; value < 45; ++value) {
    image.rgb.push_back(value);
  }
  const auto pixel = [](const RgbImage& of, std::uint32_t row, std::uint32_t col) {
    return of.rgb[(std::size_t{row} * of.width + col) * 3];
  };
  const RgbImage quarter = turn_image(image, {false, 90.0});
  const RgbImage half = turn_image(image, {false, 180.0});
  const RgbImage mirrored = turn_image(image, {true, 0.0});
  for (std::uint32_t row = 0; row < 3; ++row) {
    for (std::uint32_t col = 0; col < 5; ++col) {
      // Counter-clockwise: column c becomes row width − 1 − c.
      EXPECT_EQ(pixel(quarter, 4 - col, row), pixel(image, row, col));
      EXPECT_EQ(pixel(half, 2 - row, 4 - col), pixel(image, row, col));
      EXPECT_EQ(pixel(mirrored, row, 4 - col), pixel(image, row, col));
    }
  }
}

TEST(TurnPlanes, OtsuSplitsTissueFromGlassAndFindsNothingInAFlatImage) {
  std::vector<std::uint8_t> gray(100, 235);
  std::fill_n(gray.begin(), 30, 120);
  const auto threshold = tissue_threshold(gray);
  ASSERT_TRUE(threshold.has_value());
  EXPECT_GE(*threshold, 120);
  EXPECT_LT(*threshold, 235);
  EXPECT_FALSE(tissue_threshold(std::vector<std::uint8_t>(100, 200)).has_value());
}

}  // namespace
}  // namespace halvo::turn_search
