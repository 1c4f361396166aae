// halvo_slide_writer through the real binary: slides made here with libvips from pixels whose
// values are known everywhere, written through a table of matrices (exact orientations,
// translations, a turn by any angle, a scale), read back and compared point by point with the
// value the matrix sends there; the file's layout (tiles, JPEG, levels as pages, resolution tags)
// and its refusals, none of which leaves a file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <vips/vips.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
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

// What a TIFF directory says of itself, read with libtiff.
struct Directory {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t tile_width = 0;
  std::uint32_t tile_height = 0;
  std::uint16_t compression = 0;
  std::uint16_t samples_per_pixel = 0;
  bool has_subifds = false;
  float x_resolution = 0;
  float y_resolution = 0;
  std::uint16_t resolution_unit = 0;
};

struct TiffLayout {
  bool big = false;
  std::vector<Directory> directories;
};

TiffLayout read_layout(const fs::path& path) {
  using TiffHandle = std::unique_ptr<TIFF, decltype(&TIFFClose)>;
  const TiffHandle tiff(TIFFOpen(path.c_str(), "r"), TIFFClose);
  if (!tiff) {
    throw std::runtime_error("libtiff cannot open " + path.string());
  }
  TiffLayout layout;
  layout.big = TIFFIsBigTIFF(tiff.get()) != 0;
  do {
    Directory directory;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &directory.width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &directory.height);
    if (TIFFIsTiled(tiff.get())) {
      TIFFGetField(tiff.get(), TIFFTAG_TILEWIDTH, &directory.tile_width);
      TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &directory.tile_height);
    }
    TIFFGetField(tiff.get(), TIFFTAG_COMPRESSION, &directory.compression);
    TIFFGetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &directory.samples_per_pixel);
    std::uint16_t count = 0;
    void* offsets = nullptr;
    directory.has_subifds = TIFFGetField(tiff.get(), TIFFTAG_SUBIFD, &count, &offsets) != 0;
    TIFFGetField(tiff.get(), TIFFTAG_XRESOLUTION, &directory.x_resolution);
    TIFFGetField(tiff.get(), TIFFTAG_YRESOLUTION, &directory.y_resolution);
    TIFFGetField(tiff.get(), TIFFTAG_RESOLUTIONUNIT, &directory.resolution_unit);
    layout.directories.push_back(directory);
  } while (TIFFReadDirectory(tiff.get()) != 0);
  return layout;
}

class SlideWriterFile : public ::testing::Test {
 protected:
  ToolRun write(const std::string& input, std::vector<std::string> extra, int width, int height,
                const std::string& output = "aligned.tif") {
    RunOptions options;
    options.arguments = {"--input", input, "--output", output, "--size", std::to_string(width),
                         std::to_string(height), "--matrix", "1", "0", "0", "0", "1", "0"};
    options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
    return run_tool(dir_.path(), options, HALVO_SLIDE_WRITER_BINARY);
  }

  TempDir dir_;
};

// The levels of a slide viewer's pyramid: tiled 256 x 256, JPEG, each half the one before, down
// to one tile, as pages of their own (OpenSlide reads a generic TIFF's levels only that way); the
// resolution tags in pixels per centimetre, each level's its own; OpenSlide opens it and reads
// every level, tifffile lists them (decoding its JPEG tiles would take imagecodecs, which Debian
// 12 does not ship).
TEST_F(SlideWriterFile, IsATiledJpegPyramidWithItsLevelsAsPages) {
  write_slide(slide_samples(4), dir_ / "moving.tif");
  const ToolRun run = write("moving.tif", {"--pixel-size", "0.25", "0.5", "--quality", "75"},
                            frame_width, frame_height);
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;

  const TiffLayout layout = read_layout(dir_ / "aligned.tif");
  EXPECT_FALSE(layout.big);
  ASSERT_GE(layout.directories.size(), 5U);
  for (std::size_t level = 0; level < layout.directories.size(); ++level) {
    const Directory& directory = layout.directories[level];
    SCOPED_TRACE("level " + std::to_string(level));
    EXPECT_EQ(directory.tile_width, 256U);
    EXPECT_EQ(directory.tile_height, 256U);
    EXPECT_EQ(directory.compression, COMPRESSION_JPEG);
    EXPECT_EQ(directory.samples_per_pixel, 3);
    EXPECT_FALSE(directory.has_subifds);
    if (level == 0) {
      EXPECT_EQ(directory.width, static_cast<std::uint32_t>(frame_width));
      EXPECT_EQ(directory.height, static_cast<std::uint32_t>(frame_height));
      // 0.25 and 0.5 microns a pixel: 40,000 and 20,000 pixels a centimetre.
      EXPECT_FLOAT_EQ(directory.x_resolution, 40000.0F);
      EXPECT_FLOAT_EQ(directory.y_resolution, 20000.0F);
      EXPECT_EQ(directory.resolution_unit, RESUNIT_CENTIMETER);
    } else {
      const Directory& above = layout.directories[level - 1];
      EXPECT_EQ(directory.width, above.width / 2);
      EXPECT_EQ(directory.height, above.height / 2);
      // A level's pixel is as much larger as the level is smaller than level 0.
      const Directory& base = layout.directories.front();
      EXPECT_NEAR(directory.x_resolution, 40000.0 * directory.width / base.width, 0.01);
      EXPECT_NEAR(directory.y_resolution, 20000.0 * directory.height / base.height, 0.01);
      EXPECT_EQ(directory.resolution_unit, RESUNIT_CENTIMETER);
    }
  }
  const Directory& smallest = layout.directories.back();
  EXPECT_LE(std::max(smallest.width, smallest.height), 256U);

  const std::string check =
      "import sys\n"
      "try:\n"
      "    import openslide, tifffile\n"
      "except ImportError:\n"
      "    sys.exit(77)\n"
      "slide = openslide.OpenSlide('aligned.tif')\n"
      "for level, (w, h) in enumerate(slide.level_dimensions):\n"
      "    slide.read_region((0, 0), level, (w, h))\n"
      "with tifffile.TiffFile('aligned.tif') as tiff:\n"
      "    levels = [page.shape for page in tiff.pages]\n"
      "print(slide.level_count, slide.dimensions[0], slide.dimensions[1], len(levels))\n";
  write_file(dir_ / "check.py", check);
  RunOptions python;
  python.arguments = {"check.py"};
  const ToolRun opened = run_tool(dir_.path(), python, "/usr/bin/python3");
  if (opened.exit_status == 77) {
    GTEST_SKIP() << "python3-openslide or python3-tifffile is not installed (scripts/setup-workflow)";
  }
  ASSERT_EQ(opened.exit_status, 0) << opened.standard_error;
  const std::string levels = std::to_string(layout.directories.size());
  EXPECT_EQ(opened.standard_output, levels + " " + std::to_string(frame_width) + " " +
                                        std::to_string(frame_height) + " " + levels + "\n");
}

// A classic TIFF addresses 4 GiB: a frame whose pixels could pass that is a BigTIFF. Without
// --pixel-size the tags say 1 pixel per mm, which no reader takes for a microscope's. The write
// takes seconds, so --progress has something to say: each line a percentage, never less than
// the one before.
TEST_F(SlideWriterFile, IsABigTiffWhenItsPixelsCouldPassFourGibibytes) {
  write_slide(slide_samples(4), dir_ / "moving.tif");
  const ToolRun run = write("moving.tif", {"--progress"}, 30000, 24000);
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  int last_percent = 0;
  for (const std::string& line : split_lines(run.standard_error)) {
    int percent = -1;
    char end = '\0';
    ASSERT_EQ(std::sscanf(line.c_str(), "halvo_slide_writer: %d%% written%c", &percent, &end), 1)
        << line;
    EXPECT_GE(percent, last_percent) << line;
    EXPECT_LE(percent, 100) << line;
    last_percent = percent;
  }
  const TiffLayout layout = read_layout(dir_ / "aligned.tif");
  EXPECT_TRUE(layout.big);
  EXPECT_EQ(layout.directories[0].width, 30000U);
  EXPECT_EQ(layout.directories[0].height, 24000U);
  EXPECT_FLOAT_EQ(layout.directories[0].x_resolution, 10.0F);
  EXPECT_EQ(layout.directories[0].resolution_unit, RESUNIT_CENTIMETER);
}

// A gray slide stays one band, its values in place.
TEST_F(SlideWriterFile, KeepsAGraySlideGray) {
  Image gray{600, 400, 1, {}};
  for (int y = 0; y < gray.height; ++y) {
    for (int x = 0; x < gray.width; ++x) {
      gray.samples.push_back(static_cast<std::uint8_t>(wave(x + y)));
    }
  }
  write_slide(gray, dir_ / "gray.tif");
  const ToolRun run = write("gray.tif", {}, 700, 500);
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  const Image out = read_level_zero(dir_ / "aligned.tif");
  ASSERT_EQ(out.bands, 1);
  ASSERT_EQ(out.width, 700);
  for (const auto& [x, y] : {std::pair{100, 100}, std::pair{313, 207}, std::pair{550, 390}}) {
    EXPECT_NEAR(out.at(x, y, 0), wave(x + y), 4) << x << ", " << y;
  }
  EXPECT_EQ(out.at(650, 450, 0), 255);
}

struct Refusal {
  const char* name;
  std::vector<std::string> arguments;
  int exit_status;
  const char* message;  // what the one line on standard error says after the program's name
  bool truncated_stream = false;  // a PPM whose pixels stop halfway on standard input
};

std::ostream& operator<<(std::ostream& out, const Refusal& refusal) { return out << refusal.name; }

// The identity onto a frame of the slide's size, so that every pixel of the slide is read.
std::vector<std::string> identity_into(const std::string& input, const std::string& output) {
  return {"--input", input, "--output", output, "--size", std::to_string(slide_width),
          std::to_string(slide_height), "--matrix", "1", "0", "0", "0", "1", "0"};
}

const Refusal refusals[] = {
    {"missing_input", identity_into("missing.svs", "aligned.tif"), 1,
     "decoding error: \"missing.svs\": VipsForeignLoad: file \"missing.svs\" does not exist"},
    {"not_a_slide", identity_into("notes.tif", "aligned.tif"), 1,
     "decoding error: \"notes.tif\": VipsForeignLoad: \"notes.tif\" is not a known file format"},
    // Its header reads, a tile in the middle does not: the write fails once under way.
    {"damaged_tile", identity_into("damaged.tif", "aligned.tif"), 1,
     "encoding error (TIFF): \"aligned.tif\": "},
    {"truncated_stream", identity_into("-", "aligned.tif"), 1,
     "encoding error (TIFF): \"aligned.tif\": ppmload_source: file truncated", true},
    {"no_output_folder", identity_into("moving.tif", "missing/aligned.tif"), 1,
     "input/output error: \"missing\": ENOENT (2): No such file or directory"},
    {"singular_matrix",
     {"--input", "moving.tif", "--output", "aligned.tif", "--size", "800", "600", "--matrix", "1",
      "2", "0", "2", "4", "0"},
     2, "the matrix cannot be inverted (A E - B D is 0) (halvo_slide_writer --help tells the usage)"},
    {"missing_size",
     {"--input", "moving.tif", "--output", "aligned.tif", "--matrix", "1", "0", "0", "0", "1",
      "0"},
     2, "--size is missing (halvo_slide_writer --help tells the usage)"},
    {"matrix_of_five",
     {"--input", "moving.tif", "--output", "aligned.tif", "--size", "800", "600", "--matrix", "1",
      "0", "0", "0", "1"},
     2, "--matrix takes 6 values (halvo_slide_writer --help tells the usage)"},
};

class SlideWriterRefusal : public ::testing::TestWithParam<Refusal> {
 protected:
  TempDir dir_;
};

// One line on standard error, the exit status, and nothing written: no output and no temporary
// file beside it.
TEST_P(SlideWriterRefusal, SaysWhatFailedInOneLineAndLeavesNoFile) {
  const Refusal& refusal = GetParam();
  write_slide(slide_samples(4), dir_ / "moving.tif");
  write_file(dir_ / "notes.tif", "not a slide\n");
  std::string damaged = read_file(dir_ / "moving.tif");
  std::fill(damaged.begin() + static_cast<long>(damaged.size() / 3),
            damaged.begin() + static_cast<long>(damaged.size() / 2), '\0');
  write_file(dir_ / "damaged.tif", damaged);
  const std::vector<std::string> before = names_in(dir_.path());
  RunOptions options;
  options.arguments = refusal.arguments;
  // libvips 8.14 crashes as it cleans up after a pyramid write that failed under way; in the
  // sanitizer build AddressSanitizer would report that crash and exit instead of the signal that
  // the program reports in one line.
  options.environment = {"ASAN_OPTIONS=handle_segv=0:detect_leaks=1"};
  if (refusal.truncated_stream) {
    const std::string whole = ppm_bytes(slide_samples(3));
    options.stdin_bytes = whole.substr(0, whole.size() / 2);
  }
  const ToolRun run = run_tool(dir_.path(), options, HALVO_SLIDE_WRITER_BINARY);
  EXPECT_EQ(run.exit_status, refusal.exit_status);
  const std::vector<std::string> lines = split_lines(run.standard_error);
  ASSERT_EQ(lines.size(), 1U) << run.standard_error;
  EXPECT_EQ(lines[0].rfind(std::string("halvo_slide_writer: ") + refusal.message, 0), 0U)
      << lines[0];
  EXPECT_EQ(run.standard_output, "");
  EXPECT_EQ(names_in(dir_.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, SlideWriterRefusal, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

// SIGTERM under way (the write takes seconds): the temporary file is removed, one line says so,
// and the program ends by the signal.
TEST(SlideWriterStop, ASignalUnderWayLeavesNoFile) {
  TempDir dir;
  write_slide(slide_samples(4), dir / "moving.tif");
  RunOptions options;
  options.arguments = {"--input", "moving.tif", "--output", "aligned.tif", "--size", "30000",
                       "24000", "--matrix", "1", "0", "0", "0", "1", "0"};
  options.stop_signal = SIGTERM;
  options.stop_after_ms = 1000;
  const ToolRun run = run_tool(dir.path(), options, HALVO_SLIDE_WRITER_BINARY);
  EXPECT_EQ(run.exit_status, 128 + SIGTERM);
  EXPECT_EQ(run.standard_error, "halvo_slide_writer: stopped by SIGTERM\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"moving.tif"});
}

// A sole --version or --help: the text on standard output, nothing written.
TEST(SlideWriterCommandLine, AnswersASoleVersionOrHelp) {
  TempDir dir;
  RunOptions options;
  options.arguments = {"--version"};
  const ToolRun version = run_tool(dir.path(), options, HALVO_SLIDE_WRITER_BINARY);
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.standard_output, "halvo_slide_writer " HALVO_PROJECT_VERSION "\n");
  options.arguments = {"--help"};
  const ToolRun help = run_tool(dir.path(), options, HALVO_SLIDE_WRITER_BINARY);
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.standard_output.rfind("usage: halvo_slide_writer --input SLIDE", 0), 0U);
  EXPECT_EQ(help.standard_error, "");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// A folder the user may not write to (root writes anywhere, so the tool runs as "nobody").
TEST(SlideWriterFolder, RefusesAnOutputFolderItCannotWriteTo) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
  write_slide(slide_samples(4), dir / "moving.tif");
  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  RunOptions options;
  options.arguments = identity_into("moving.tif", "locked/aligned.tif");
  if (::geteuid() == 0) {
    options.run_as_user = 65534;
  }
  const ToolRun run = run_tool(dir.path(), options, HALVO_SLIDE_WRITER_BINARY);
  if (run.exit_status == 127 && run.standard_error.empty()) {
    GTEST_SKIP() << "the writer cannot be started as an unprivileged user from this build folder";
  }
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.standard_error,
            "halvo_slide_writer: input/output error: \"locked\": EACCES (13): Permission denied\n");
  EXPECT_TRUE(names_in(dir / "locked").empty());
}

}  // namespace
}  // namespace halvo::testing
