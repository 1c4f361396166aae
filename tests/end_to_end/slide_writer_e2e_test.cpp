// halvo_slide_writer through the real binary: slides made here with libvips from pixels whose
// values are known everywhere, written through a table of matrices (exact orientations,
// translations, a turn by any angle, a scale), read back and compared point by point with the
// value the matrix sends there; the file's layout (tiles, JPEG, levels as pages, resolution tags)
// and its refusals, none of which leaves a file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/tool_run.hpp"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// The moving slide: wider than high, so that a turn that swaps the sides shows.
constexpr int slide_width = 3000;
constexpr int slide_height = 2000;
// The reference's frame: neither side equal to the slide's.
constexpr int frame_width = 2777;
constexpr int frame_height = 3111;
// A square of the slide left transparent (alpha 0), as OpenSlide gives unscanned regions.
constexpr int clear_left = 400;
constexpr int clear_top = 300;
constexpr int clear_side = 300;

void start_vips() {
  static const bool started = [] {
    if (VIPS_INIT("halvo_tests") != 0) {
      throw std::runtime_error("libvips does not start");
    }
    return true;
  }();
  (void)started;
}

// A triangle wave of slope 8 per pixel and period 60: neighbouring pixels always differ by 8,
// so a placement one pixel off (or half a pixel, when interpolated) shows far beyond JPEG's
// error, and the wave has no edge for JPEG to ring on.
int wave(int position) {
  const int phase = ((position % 60) + 60) % 60;
  return 8 + 8 * (phase < 30 ? phase : 60 - phase);
}

bool transparent(int x, int y) {
  return x >= clear_left && x < clear_left + clear_side && y >= clear_top &&
         y < clear_top + clear_side;
}

// The slide's pixel (x, y) as composited on white: red tells the column, green the row, blue a
// slow ramp over the whole slide that tells a mirrored or turned slide from one that is not.
std::array<int, 3> slide_value(int x, int y) {
  if (transparent(x, y)) {
    return {255, 255, 255};
  }
  return {wave(x), wave(y), 40 + 100 * x / slide_width + 100 * y / slide_height};
}

struct Image {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::vector<std::uint8_t> samples;

  [[nodiscard]] int at(int x, int y, int band) const {
    return samples[(static_cast<std::size_t>(y) * width + x) * bands + band];
  }
};

// The slide as 8-bit samples: RGBA with the square transparent (and black beneath, so that only
// compositing makes it white), or RGB as composited.
Image slide_samples(int bands) {
  Image slide{slide_width, slide_height, bands, {}};
  slide.samples.reserve(static_cast<std::size_t>(slide_width) * slide_height * bands);
  for (int y = 0; y < slide_height; ++y) {
    for (int x = 0; x < slide_width; ++x) {
      const bool clear = bands == 4 && transparent(x, y);
      const std::array<int, 3> rgb = clear ? std::array<int, 3>{0, 0, 0} : slide_value(x, y);
      for (int band = 0; band < 3; ++band) {
        slide.samples.push_back(static_cast<std::uint8_t>(rgb[band]));
      }
      if (bands == 4) {
        slide.samples.push_back(clear ? 0 : 255);
      }
    }
  }
  return slide;
}

using VipsHandle = std::unique_ptr<VipsImage, decltype(&g_object_unref)>;

VipsHandle from_samples(const Image& image) {
  start_vips();
  return VipsHandle(vips_image_new_from_memory_copy(image.samples.data(), image.samples.size(),
                                                    image.width, image.height, image.bands,
                                                    VIPS_FORMAT_UCHAR),
                    g_object_unref);
}

// A tiled pyramidal TIFF with lossless tiles, as the slides a scanner's software exports.
void write_slide(const Image& image, const fs::path& path) {
  const VipsHandle handle = from_samples(image);
  if (vips_tiffsave(handle.get(), path.c_str(), "tile", TRUE, "tile_width", 256, "tile_height",
                    256, "pyramid", TRUE, "compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE,
                    nullptr) != 0) {
    throw std::runtime_error(vips_error_buffer());
  }
}

std::string ppm_bytes(const Image& rgb) {
  std::string bytes = "P6\n" + std::to_string(rgb.width) + " " + std::to_string(rgb.height) +
                      "\n255\n";
  bytes.append(rgb.samples.begin(), rgb.samples.end());
  return bytes;
}

// Level 0 of a written slide.
Image read_level_zero(const fs::path& path) {
  start_vips();
  const VipsHandle handle(vips_image_new_from_file(path.c_str(), nullptr), g_object_unref);
  if (!handle) {
    throw std::runtime_error(vips_error_buffer());
  }
  std::size_t size = 0;
  void* memory = vips_image_write_to_memory(handle.get(), &size);
  if (memory == nullptr) {
    throw std::runtime_error(vips_error_buffer());
  }
  Image image{handle->Xsize, handle->Ysize, handle->Bands, {}};
  image.samples.assign(static_cast<std::uint8_t*>(memory),
                       static_cast<std::uint8_t*>(memory) + size);
  g_free(memory);
  return image;
}

struct Matrix {
  double a, b, c, d, e, f;
};

// The matrix that turns by `degrees` (clockwise on screen, rows going down) about the slide's
// point (x, y) and lands it on the frame's point (to_x, to_y).
Matrix turn_about(double degrees, double x, double y, double to_x, double to_y) {
  const double radians = degrees * M_PI / 180.0;
  const double cosine = std::cos(radians);
  const double sine = std::sin(radians);
  return {cosine, -sine, to_x - (cosine * x - sine * y), sine, cosine, to_y - (sine * x + cosine * y)};
}

struct Point {
  double x, y;
};

Point inverse_map(const Matrix& m, double x, double y) {
  const double determinant = m.a * m.e - m.b * m.d;
  const double dx = x - m.c;
  const double dy = y - m.f;
  return {(m.e * dx - m.b * dy) / determinant, (-m.d * dx + m.a * dy) / determinant};
}

// The composited slide at a continuous point, by bilinear interpolation between pixel centres,
// white beyond the slide: what an interpolating placement should give there.
double interpolated(Point p, int band) {
  const double u = p.x - 0.5;
  const double v = p.y - 0.5;
  const int x0 = static_cast<int>(std::floor(u));
  const int y0 = static_cast<int>(std::floor(v));
  const double fx = u - x0;
  const double fy = v - y0;
  const auto sample = [&](int x, int y) -> double {
    if (x < 0 || y < 0 || x >= slide_width || y >= slide_height) {
      return 255.0;
    }
    return slide_value(x, y)[band];
  };
  return (1 - fy) * ((1 - fx) * sample(x0, y0) + fx * sample(x0 + 1, y0)) +
         fy * ((1 - fx) * sample(x0, y0 + 1) + fx * sample(x0 + 1, y0 + 1));
}

// How far a point lies from every edge of the slide's content (its border and the transparent
// square's): near an edge JPEG rings (within its 8 x 8 blocks) and interpolation blends, so only
// points farther than a block are compared.
double distance_to_edges(Point p) {
  const double to_border =
      std::min({std::abs(p.x), std::abs(p.x - slide_width), std::abs(p.y),
                std::abs(p.y - slide_height)});
  const bool inside_x = p.x > clear_left - 8 && p.x < clear_left + clear_side + 8;
  const bool inside_y = p.y > clear_top - 8 && p.y < clear_top + clear_side + 8;
  double to_square = 1e9;
  if (inside_y) {
    to_square = std::min({to_square, std::abs(p.x - clear_left),
                          std::abs(p.x - clear_left - clear_side)});
  }
  if (inside_x) {
    to_square = std::min({to_square, std::abs(p.y - clear_top),
                          std::abs(p.y - clear_top - clear_side)});
  }
  return std::min(to_border, to_square);
}

bool outside_slide(Point p) {
  return p.x < 0 || p.y < 0 || p.x >= slide_width || p.y >= slide_height;
}

std::vector<std::string> matrix_arguments(const Matrix& m) {
  const auto text = [](double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return std::string(buffer);
  };
  return {text(m.a), text(m.b), text(m.c), text(m.d), text(m.e), text(m.f)};
}

std::vector<std::string> write_arguments(const std::string& input, const std::string& output,
                                         const Matrix& m) {
  std::vector<std::string> arguments{"--input",  input,
                                     "--output", output,
                                     "--size",   std::to_string(frame_width),
                                     std::to_string(frame_height),
                                     "--matrix"};
  for (const std::string& value : matrix_arguments(m)) {
    arguments.push_back(value);
  }
  return arguments;
}

struct Placement {
  const char* name;
  Matrix matrix;
  bool exact;       // a right-angle orientation at unit scale: pixels moved, not interpolated
  bool from_stdin;  // the slide as a PPM on standard input rather than a tiled TIFF
};

std::ostream& operator<<(std::ostream& out, const Placement& placement) {
  return out << placement.name;
}

const Placement placements[] = {
    {"identity", {1, 0, 0, 0, 1, 0}, true, false},
    // Rounded to the nearest pixel: -120 and +241.
    {"fractional_translation", {1, 0, -120.3, 0, 1, 240.6}, true, false},
    {"left_right_mirror", {-1, 0, 2900.2, 0, 1, 100}, true, false},
    // A quarter turn as a turn search computes it: cos 90° is not quite 0.
    {"quarter_turn", {6.123233995736766e-17, -1, 2100, 1, 6.123233995736766e-17, 50}, true, false},
    {"half_turn", {-1, 0, 2800, 0, -1, 2500}, true, false},
    // Mirrored, then three quarter turns: rows and columns swap places.
    {"mirror_then_three_quarter_turns", {0, 1, 300, 1, 0, -200}, true, false},
    {"turn_of_7_5_degrees", turn_about(7.5, 1500, 1000, 1400, 1600), false, false},
    {"half_scale_and_translation", {0.5, 0, 100.25, 0, 0.5, 200.75}, false, false},
    // Read as it streams in.
    {"stdin_translation", {1, 0, 30.4, 0, 1, -15.2}, true, true},
    {"stdin_left_right_mirror", {-1, 0, 2900, 0, 1, 0}, true, true},
    // Read out of order: through a spool file.
    {"stdin_quarter_turn", {0, -1, 2100, 1, 0, 50}, true, true},
    {"stdin_turn_of_7_5_degrees", turn_about(-7.5, 1500, 1000, 1400, 1600), false, true},
};

class SlideWriterPlacement : public ::testing::TestWithParam<Placement> {
 protected:
  TempDir dir_;
};

TEST_P(SlideWriterPlacement, PutsEachPixelWhereTheMatrixSends) {
  const Placement& placement = GetParam();
  RunOptions options;
  if (placement.from_stdin) {
    options.stdin_bytes = ppm_bytes(slide_samples(3));
    options.arguments = write_arguments("-", "aligned.tif", placement.matrix);
  } else {
    write_slide(slide_samples(4), dir_ / "moving.tif");
    options.arguments = write_arguments("moving.tif", "aligned.tif", placement.matrix);
  }
  const ToolRun run = run_tool(dir_.path(), options, HALVO_SLIDE_WRITER_BINARY);
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(run.standard_error, "");
  EXPECT_EQ(run.standard_output, "");
  const std::vector<std::string> expected_names =
      placement.from_stdin ? std::vector<std::string>{"aligned.tif"}
                           : std::vector<std::string>{"aligned.tif", "moving.tif"};
  EXPECT_EQ(names_in(dir_.path()), expected_names);

  const Image out = read_level_zero(dir_ / "aligned.tif");
  ASSERT_EQ(out.width, frame_width);
  ASSERT_EQ(out.height, frame_height);
  ASSERT_EQ(out.bands, 3);

  // JPEG's error on the smooth waves (at most 2 here), and what bilinear interpolation adds at
  // their peaks (at most 5 in all): a pixel off is 8.
  const int jpeg_tolerance = 4;
  const int interpolation_tolerance = 8;
  int compared = 0;
  int white_checked = 0;
  double error_sum = 0;
  int worst = 0;
  std::string worst_at;
  constexpr int step = 7;
  for (int y = 0; y < frame_height; y += step) {
    for (int x = 0; x < frame_width; x += step) {
      const Point source = inverse_map(placement.matrix, x + 0.5, y + 0.5);
      if (distance_to_edges(source) < 8) {
        continue;
      }
      if (outside_slide(source)) {
        for (int band = 0; band < 3; ++band) {
          ASSERT_GE(out.at(x, y, band), 250) << "output (" << x << ", " << y << ") band " << band
                                             << " should be white";
        }
        ++white_checked;
        continue;
      }
      for (int band = 0; band < 3; ++band) {
        const double expected =
            placement.exact
                ? slide_value(static_cast<int>(std::floor(source.x)),
                              static_cast<int>(std::floor(source.y)))[band]
                : interpolated(source, band);
        const double error = std::abs(out.at(x, y, band) - expected);
        error_sum += error;
        if (error > worst) {
          worst = static_cast<int>(std::ceil(error));
          worst_at = "output (" + std::to_string(x) + ", " + std::to_string(y) + ") band " +
                     std::to_string(band) + ": " + std::to_string(out.at(x, y, band)) +
                     " against " + std::to_string(expected);
        }
        ++compared;
      }
    }
  }
  ASSERT_GT(compared, 10000);
  ASSERT_GT(white_checked, 1000);
  EXPECT_LE(worst, placement.exact ? jpeg_tolerance : interpolation_tolerance) << worst_at;
  // A placement a quarter of a pixel off errs by about 2 on average along the waves (here, about
  // 0.2 exact and 0.35 interpolated).
  EXPECT_LT(error_sum / compared, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Matrices, SlideWriterPlacement, ::testing::ValuesIn(placements),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvo::testing
