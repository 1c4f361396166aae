// The alignment through the real binary: score lines, the aligned PNG files, and the stops of the
// entry loop and the output. Expected score lines come from the exhaustive searches of the
// library, run in the test on the same inputs.
#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "alignment/best_offset.hpp"
#include "alignment/fit_to_frame.hpp"
#include "geometry/enlarge_steps.hpp"
#include "geometry/frame_placement.hpp"
#include "oracles/canvas.hpp"
#include "oracles/direct_search.hpp"
#include "reference_analysis/adaptive_threshold.hpp"
#include "result_output/aligned_window.hpp"
#include "result_output/score_line.hpp"
#include "support/png_fixture.hpp"
#include "support/stop_check.hpp"
#include "support/tool_run.hpp"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t white = 255;

struct GrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Two views of one piece of tissue: a texture much larger than both images, a reference cut at
// its centre, and moving images cut so that, once fitted into the frame, they show the tissue
// moved by (shift_rows, shift_cols).
class Tissue {
 public:
  Tissue(std::uint32_t extent, std::uint32_t seed, bool dark_background)
      : extent_(extent), texture_(tissue_texture(extent, extent, seed)) {
    if (dark_background) {
      for (std::uint8_t& value : texture_) {
        value = static_cast<std::uint8_t>(white - value);
      }
    }
  }

  [[nodiscard]] GrayImage reference(std::uint32_t width, std::uint32_t height) const {
    return cut(width, height, width, height, 0, 0);
  }

  // A w × h image whose fitted plane at frame pixel (r, c) shows reference pixel
  // (r + shift_rows, c + shift_cols).
  [[nodiscard]] GrayImage moving(std::uint32_t w, std::uint32_t h, std::uint32_t fix_width,
                                 std::uint32_t fix_height, int shift_rows, int shift_cols) const {
    return cut(w, h, fix_width, fix_height, shift_rows, shift_cols);
  }

 private:
  [[nodiscard]] GrayImage cut(std::uint32_t w, std::uint32_t h, std::uint32_t fix_width,
                              std::uint32_t fix_height, int shift_rows, int shift_cols) const {
    const geometry::FramePlacement place = geometry::place_in_frame(w, h, fix_width, fix_height);
    const int top = static_cast<int>(extent_ - fix_height) / 2;
    const int left = static_cast<int>(extent_ - fix_width) / 2;
    GrayImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h)};
    for (std::uint32_t i = 0; i < h; ++i) {
      for (std::uint32_t j = 0; j < w; ++j) {
        const int y = top + static_cast<int>(i) - static_cast<int>(place.src_row0) +
                      static_cast<int>(place.dst_row0) + shift_rows;
        const int x = left + static_cast<int>(j) - static_cast<int>(place.src_col0) +
                      static_cast<int>(place.dst_col0) + shift_cols;
        EXPECT_TRUE(y >= 0 && x >= 0 && y < static_cast<int>(extent_) &&
                    x < static_cast<int>(extent_))
            << "texture too small";
        image.pixels[i * w + j] = texture_[static_cast<std::size_t>(y) * extent_ + x];
      }
    }
    return image;
  }

  std::uint32_t extent_;
  std::vector<std::uint8_t> texture_;
};

void write_gray(const fs::path& path, const GrayImage& image) {
  write_gray_png(path, image.width, image.height, image.pixels);
}

// Which search of the library yields the expected lines: pixel by pixel on the canvas (small
// images), on the bit masks (medium), or the double-precision correlation (large, where it is the
// only one that finishes in time; its exactness is shown by the unit tests).
enum class Oracle { pixels, masks, correlation };

struct Expected {
  std::uint8_t threshold = 0;
  float dark_ratio = 0.0F;
  std::vector<std::string> score_lines;
  bool written = false;
  std::uint32_t step = 0;
  alignment::OffsetSearchResult offset;
};

Expected expect_alignment(const GrayImage& fix, const GrayImage& moving, Oracle oracle) {
  namespace ra = reference_analysis;
  Expected expected;
  expected.threshold =
      ra::find_adaptive_threshold(ra::compute_slope_changes(ra::count_per_threshold(fix.pixels)));
  expected.dark_ratio =
      ra::compute_dark_ratio(fix.pixels, expected.threshold, fix.width, fix.height);
  const std::vector<std::uint8_t> fitted =
      alignment::fit_to_frame(moving.pixels, moving.width, moving.height, fix.width, fix.height);
  // Double precision throughout: the tool switches to single precision on large references, and
  // this is then the independent check of it.
  alignment::ReferenceCorrelator correlator(fix.pixels, fix.width, fix.height, expected.threshold,
                                            expected.dark_ratio,
                                            alignment::PrecisionPolicy::double_precision);
  alignment::MovingPlane plane = alignment::prepare_moving_plane(correlator, fitted);
  for (std::uint32_t k = 1; k <= geometry::last_enlarge_step; ++k) {
    alignment::OffsetSearchResult best;
    switch (oracle) {
      case Oracle::pixels: {
        const std::vector<std::uint8_t> canvas =
            oracles::build_luma_canvas(fitted, fix.width, fix.height, k);
        best = oracles::search_best_offset(
            canvas, geometry::step_geometry(fix.width, fix.height, k).canvas_width, k, fix.pixels,
            fix.width, fix.height, expected.threshold, expected.dark_ratio);
        break;
      }
      case Oracle::masks:
        best = alignment::search_best_offset_on_masks(correlator, plane, k);
        break;
      case Oracle::correlation:
        best = alignment::find_best_offset(correlator, plane, k);
        break;
    }
    expected.score_lines.push_back(result_output::score_line(best, fix.width, fix.height));
    if (!geometry::offset_on_border(best.row_offset, best.column_offset, k)) {
      expected.written = true;
      expected.step = k;
      expected.offset = best;
      break;
    }
  }
  return expected;
}

// The image the tool should write for a moving image that shows the reference moved by
// (shift_rows, shift_cols): the reference's own pixels wherever the placed moving image reaches,
// white elsewhere, as RGB.
std::vector<std::uint8_t> aligned_back(const GrayImage& fix, const GrayImage& moving,
                                       int shift_rows, int shift_cols) {
  const geometry::FramePlacement place =
      geometry::place_in_frame(moving.width, moving.height, fix.width, fix.height);
  std::vector<std::uint8_t> rgb;
  for (std::uint32_t r = 0; r < fix.height; ++r) {
    for (std::uint32_t c = 0; c < fix.width; ++c) {
      const int fy = static_cast<int>(r) - shift_rows;
      const int fx = static_cast<int>(c) - shift_cols;
      const bool covered = fy >= static_cast<int>(place.dst_row0) &&
                           fy < static_cast<int>(place.dst_row0 + place.rows) &&
                           fx >= static_cast<int>(place.dst_col0) &&
                           fx < static_cast<int>(place.dst_col0 + place.cols);
      const std::uint8_t value = covered ? fix.pixels[r * fix.width + c] : white;
      rgb.insert(rgb.end(), {value, value, value});
    }
  }
  return rgb;
}

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

DecodedPng decode_png_file(const fs::path& path) {
  const std::string bytes = read_file(path);
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
  DecodedPng decoded;
  spng_ihdr header{};
  if (spng_get_ihdr(ctx.get(), &header) != 0) {
    ADD_FAILURE() << "not a PNG: " << path;
    return decoded;
  }
  decoded.width = header.width;
  decoded.height = header.height;
  std::size_t size = 0;
  spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size);
  decoded.rgb.resize(size);
  EXPECT_EQ(spng_decode_image(ctx.get(), decoded.rgb.data(), size, SPNG_FMT_RGB8, 0), 0);
  return decoded;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

std::string threshold_line(const Expected& expected) {
  return "adaptive threshold = " + std::to_string(expected.threshold) + "\n";
}

struct ShiftCase {
  const char* name;
  std::uint32_t w, h;  // moving image size
  int shift_rows, shift_cols;
};

// Runs one reference and one moving image and checks stdout, the step that wrote, the offset at
// the known shift and the written pixels.
void check_shift_case(const Tissue& tissue, std::uint32_t fix_width, std::uint32_t fix_height,
                      const ShiftCase& test, Oracle oracle, alignment::MatchMode mode,
                      std::uint32_t expected_step) {
  SCOPED_TRACE(test.name);
  const TempDir dir;
  const GrayImage fix = tissue.reference(fix_width, fix_height);
  const GrayImage moving =
      tissue.moving(test.w, test.h, fix_width, fix_height, test.shift_rows, test.shift_cols);
  write_gray(dir / "fix_data/ref.png", fix);
  write_gray(dir / "ihc_data/m.png", moving);
  const Expected expected = expect_alignment(fix, moving, oracle);
  ASSERT_EQ(alignment::match_mode_for(expected.dark_ratio), mode);
  ASSERT_TRUE(expected.written);
  EXPECT_EQ(expected.step, expected_step);
  const std::uint32_t margin = geometry::margin_per_step * expected.step;
  // The window that shows the moving image back in place lies against the shift.
  EXPECT_EQ(static_cast<int>(expected.offset.row_offset),
            static_cast<int>(margin) - test.shift_rows);
  EXPECT_EQ(static_cast<int>(expected.offset.column_offset),
            static_cast<int>(margin) - test.shift_cols);

  const ToolRun run = run_tool(dir.path());
  EXPECT_EQ(run.standard_output, threshold_line(expected) + "\"ihc_data/m.png\"\n" +
                                     join_lines(expected.score_lines) + "Alignment completed!\n");
  EXPECT_EQ(run.standard_error, "");
  EXPECT_EQ(run.exit_status, 0);
  const DecodedPng output = decode_png_file(dir / "m_new.png");
  EXPECT_EQ(output.width, fix_width);
  EXPECT_EQ(output.height, fix_height);
  EXPECT_TRUE(output.rgb == aligned_back(fix, moving, test.shift_rows, test.shift_cols))
      << "aligned pixels differ";
}

// The seeds give tissue whose threshold lands where the tool finds the shift uniquely: in Dark
// mode a threshold inside the grain of the background (dark ratio a little above one half), so
// that only the true shift lines the grain up; in Bright mode a bright background. The tests
// check this with the exhaustive searches before they run the tool.
constexpr std::uint32_t dark_seed = 10;
constexpr std::uint32_t other_dark_seed = 18;
constexpr std::uint32_t bright_seed = 3;

TEST(AlignmentEndToEnd, DarkModeShiftsAreWrittenBackForEverySizeCase) {
  const Tissue tissue(120, dark_seed, true);
  const ShiftCase cases[] = {
      {"same size", 40, 30, 3, -2},        {"larger", 47, 36, -4, 5},
      {"smaller", 33, 25, 2, 3},           {"wider, not taller", 49, 26, -3, -3},
      {"taller, not wider", 35, 39, 4, 1},
  };
  for (const ShiftCase& test : cases) {
    check_shift_case(tissue, 40, 30, test, Oracle::pixels, alignment::MatchMode::dark, 1);
  }
}

TEST(AlignmentEndToEnd, BrightModeShiftsAreWrittenBackForEverySizeCase) {
  // Bright mode favours windows that keep dark moving pixels off bright reference pixels, so the
  // image must overlap the window at every offset of the step: frames above 200 pixels.
  const Tissue tissue(420, bright_seed, false);
  const ShiftCase cases[] = {
      {"same size", 230, 210, 7, -5},         {"larger", 251, 222, -12, 9},
      {"smaller", 221, 205, 3, 30},           {"wider, not taller", 245, 207, -6, -8},
      {"taller, not wider", 226, 219, 11, 2},
  };
  for (const ShiftCase& test : cases) {
    check_shift_case(tissue, 230, 210, test, Oracle::masks, alignment::MatchMode::bright, 1);
  }
}

TEST(AlignmentEndToEnd, LargeShiftNeedsStepTwo) {
  const Tissue tissue(900, bright_seed, false);
  check_shift_case(tissue, 430, 410, {"shift 150, -130", 430, 410, 150, -130}, Oracle::masks,
                   alignment::MatchMode::bright, 2);
}

// At 1450 × 1420 the tool searches in single precision (transforms of 2160² points); the
// expected score lines come from the double-precision correlation.
TEST(AlignmentEndToEnd, LargerShiftNeedsStepSeven) {
  const Tissue tissue(2900, bright_seed, false);
  check_shift_case(tissue, 1450, 1420, {"shift 650, -620", 1450, 1420, 650, -620},
                   Oracle::correlation, alignment::MatchMode::bright, 7);
}

TEST(AlignmentEndToEnd, OffsetThatNeverLeavesTheBorderWritesNothing) {
  // A moving image without any dark pixel counts nothing in Dark mode: seven steps end at (0, 0).
  const TempDir dir;
  const Tissue tissue(120, dark_seed, true);
  const GrayImage fix = tissue.reference(40, 30);
  const GrayImage blank{40, 30, std::vector<std::uint8_t>(1200, white)};
  write_gray(dir / "fix_data/ref.png", fix);
  write_gray(dir / "ihc_data/blank.png", blank);
  const Expected expected = expect_alignment(fix, blank, Oracle::masks);
  ASSERT_GE(expected.dark_ratio, 0.5F);
  EXPECT_FALSE(expected.written);
  ASSERT_EQ(expected.score_lines.size(), 7U);
  const ToolRun run = run_tool(dir.path());
  std::string lines;
  for (int step = 0; step < 7; ++step) {
    lines += "final score = 0, x1,x0 = 0,0)\n";
  }
  EXPECT_EQ(run.standard_output, threshold_line(expected) + "\"ihc_data/blank.png\"\n" + lines +
                                     "Alignment completed!\n");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fix_data", "ihc_data"}));
}

TEST(AlignmentEndToEnd, EveryReferenceAlignsEveryEntryAndTheLastOutputWins) {
  const TempDir dir;
  const Tissue first(120, dark_seed, true);
  const Tissue second(120, other_dark_seed, true);
  const GrayImage fix_a = first.reference(40, 30);
  const GrayImage fix_b = second.reference(40, 30);
  const GrayImage x = first.moving(40, 30, 40, 30, 2, 1);
  const GrayImage y = second.moving(38, 31, 40, 30, -1, 3);
  write_gray(dir / "fix_data/a.png", fix_a);
  write_gray(dir / "fix_data/b.png", fix_b);
  write_gray(dir / "ihc_data/x.png", x);
  write_gray(dir / "ihc_data/y.png", y);
  // Unrelated tissue may run all seven steps, beyond what the pixel-by-pixel search does quickly.
  const Expected ax = expect_alignment(fix_a, x, Oracle::pixels);
  const Expected ay = expect_alignment(fix_a, y, Oracle::masks);
  const Expected bx = expect_alignment(fix_b, x, Oracle::masks);
  const Expected by = expect_alignment(fix_b, y, Oracle::pixels);
  const ToolRun run = run_tool(dir.path());
  EXPECT_EQ(run.standard_output,
            threshold_line(ax) + "\"ihc_data/x.png\"\n" + join_lines(ax.score_lines) +
                "\"ihc_data/y.png\"\n" + join_lines(ay.score_lines) + threshold_line(bx) +
                "\"ihc_data/x.png\"\n" + join_lines(bx.score_lines) + "\"ihc_data/y.png\"\n" +
                join_lines(by.score_lines) + "Alignment completed!\n");
  EXPECT_EQ(run.exit_status, 0);
  // Each file holds the result of the last reference that gave a usable offset.
  for (const auto& [name, moving, early, late] :
       {std::tuple{"x_new.png", x, ax, bx}, std::tuple{"y_new.png", y, ay, by}}) {
    SCOPED_TRACE(name);
    const Expected& last = late.written ? late : early;
    ASSERT_TRUE(last.written);
    std::vector<std::uint8_t> rgb(3 * moving.pixels.size());
    for (std::size_t i = 0; i < moving.pixels.size(); ++i) {
      std::fill_n(rgb.begin() + static_cast<std::ptrdiff_t>(3 * i), 3, moving.pixels[i]);
    }
    const std::vector<std::uint8_t> expected_rgb = oracles::crop_window(
        oracles::build_rgb_canvas(rgb, moving.width, moving.height, 40, 30, last.step),
        geometry::step_geometry(40, 30, last.step).canvas_width, last.offset.row_offset,
        last.offset.column_offset, 40, 30);
    EXPECT_TRUE(decode_png_file(dir / name).rgb == expected_rgb);
  }
  // y is the second reference's tissue: its file shows it back in place.
  ASSERT_TRUE(by.written);
  EXPECT_TRUE(decode_png_file(dir / "y_new.png").rgb == aligned_back(fix_b, y, -1, 3));
}

TEST(AlignmentEndToEnd, TwoEntriesWithOneStemShareTheOutputAndTheLaterWins) {
  const TempDir dir;
  const Tissue tissue(120, dark_seed, true);
  const GrayImage fix = tissue.reference(40, 30);
  const GrayImage early = tissue.moving(40, 30, 40, 30, 3, 3);
  const GrayImage late = tissue.moving(40, 30, 40, 30, -2, 4);
  write_gray(dir / "fix_data/ref.png", fix);
  write_gray(dir / "ihc_data/a.PNG", early);  // capitals sort first
  write_gray(dir / "ihc_data/a.png", late);
  const Expected first = expect_alignment(fix, early, Oracle::pixels);
  const Expected second = expect_alignment(fix, late, Oracle::pixels);
  const ToolRun run = run_tool(dir.path());
  EXPECT_EQ(run.standard_output, threshold_line(first) + "\"ihc_data/a.PNG\"\n" +
                                     join_lines(first.score_lines) + "\"ihc_data/a.png\"\n" +
                                     join_lines(second.score_lines) + "Alignment completed!\n");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a_new.png", "fix_data", "ihc_data"}));
  EXPECT_TRUE(decode_png_file(dir / "a_new.png").rgb == aligned_back(fix, late, -2, 4));
}

struct PngChunk {
  std::string type;
  std::string data;
};

std::vector<PngChunk> png_chunks(const std::string& file) {
  std::vector<PngChunk> chunks;
  std::size_t at = 8;
  const auto u32 = [&](std::size_t offset) {
    return (std::uint32_t{static_cast<std::uint8_t>(file[offset])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(file[offset + 1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(file[offset + 2])} << 8) |
           std::uint32_t{static_cast<std::uint8_t>(file[offset + 3])};
  };
  while (at + 12 <= file.size()) {
    const std::uint32_t length = u32(at);
    chunks.push_back({file.substr(at + 4, 4), file.substr(at + 8, length)});
    at += 12 + length;
  }
  EXPECT_EQ(at, file.size());
  return chunks;
}

TEST(AlignmentEndToEnd, OutputFileHasOnlyHeaderOneDataChunkAndEnd) {
  const TempDir dir;
  const Tissue tissue(120, dark_seed, true);
  write_gray(dir / "fix_data/ref.png", tissue.reference(40, 30));
  write_gray(dir / "ihc_data/m.png", tissue.moving(40, 30, 40, 30, 1, 1));
  const ToolRun run = run_tool(dir.path());
  ASSERT_EQ(run.exit_status, 0);
  const std::string file = read_file(dir / "m_new.png");
  EXPECT_EQ(file.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const std::vector<PngChunk> chunks = png_chunks(file);
  ASSERT_EQ(chunks.size(), 3U);
  EXPECT_EQ(chunks[0].type, "IHDR");
  EXPECT_EQ(chunks[0].data, std::string("\0\0\0\x28\0\0\0\x1e\x08\x02\0\0\0", 13));  // 40 x 30
  EXPECT_EQ(chunks[1].type, "IDAT");
  EXPECT_EQ(chunks[2].type, "IEND");
  EXPECT_EQ(chunks[2].data, "");
}

TEST(AlignmentEndToEnd, ExistingOutputIsReplaced) {
  const TempDir dir;
  const Tissue tissue(120, dark_seed, true);
  const GrayImage fix = tissue.reference(40, 30);
  const GrayImage moving = tissue.moving(40, 30, 40, 30, 2, -2);
  write_gray(dir / "fix_data/ref.png", fix);
  write_gray(dir / "ihc_data/m.png", moving);
  write_file(dir / "m_new.png", "an older result");
  const ToolRun run = run_tool(dir.path());
  ASSERT_EQ(run.exit_status, 0);
  EXPECT_TRUE(decode_png_file(dir / "m_new.png").rgb == aligned_back(fix, moving, 2, -2));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fix_data", "ihc_data", "m_new.png"}));
}

TEST(AlignmentEndToEnd, FolderInTheWayOfTheOutputStopsAfterTheScoreLine) {
  const TempDir dir;
  const Tissue tissue(120, dark_seed, true);
  const GrayImage fix = tissue.reference(40, 30);
  const GrayImage a = tissue.moving(40, 30, 40, 30, 1, 2);
  const GrayImage b = tissue.moving(40, 30, 40, 30, -2, 1);
  write_gray(dir / "fix_data/ref.png", fix);
  write_gray(dir / "ihc_data/a.png", a);
  write_gray(dir / "ihc_data/b.png", b);
  write_gray(dir / "ihc_data/c.png", a);
  fs::create_directory(dir / "b_new.png");
  const Expected ea = expect_alignment(fix, a, Oracle::pixels);
  const Expected eb = expect_alignment(fix, b, Oracle::pixels);
  ASSERT_TRUE(eb.written);
  const ToolRun run = run_tool(dir.path());
  EXPECT_EQ(run.standard_output, threshold_line(ea) + "\"ihc_data/a.png\"\n" +
                                     join_lines(ea.score_lines) + "\"ihc_data/b.png\"\n" +
                                     join_lines(eb.score_lines));
  expect_stop(run, "400:55",
              std::string(failed_operation) +
                  "input/output error: \"b_new.png\": EISDIR (21): Is a directory");
  // The earlier output stays; no temporary file is left behind.
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"a_new.png", "b_new.png", "fix_data", "ihc_data"}));
  EXPECT_TRUE(fs::is_empty(dir / "b_new.png"));
  EXPECT_TRUE(decode_png_file(dir / "a_new.png").rgb == aligned_back(fix, a, 1, 2));
}

// A 1 x 1 dark reference (Dark mode) and all-white moving images: every step counts nothing.
void write_trivial_pair(const TempDir& dir) { write_gray_png(dir / "fix_data/ref.png", 1, 1, {0}); }

std::string seven_empty_steps() {
  std::string lines;
  for (int step = 0; step < 7; ++step) {
    lines += "final score = 0, x1,x0 = 0,0)\n";
  }
  return lines;
}

TEST(AlignmentEndToEnd, EntryThatIsNotAnImageStopsAfterItsPathLine) {
  const TempDir dir;
  write_trivial_pair(dir);
  write_gray_png(dir / "ihc_data/a.png", 2, 2, std::vector<std::uint8_t>(4, white));
  write_file(dir / "ihc_data/b.txt", "not an image");
  write_gray_png(dir / "ihc_data/c.png", 2, 2, std::vector<std::uint8_t>(4, white));
  const ToolRun run = run_tool(dir.path());
  EXPECT_EQ(run.standard_output, "adaptive threshold = 242\n\"ihc_data/a.png\"\n" +
                                     seven_empty_steps() + "\"ihc_data/b.txt\"\n");
  EXPECT_EQ(run.exit_status, 101);
  const std::vector<std::string> lines = split_lines(run.standard_error);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0], "thread 'main' stopped at src/main:110:54:");
  EXPECT_EQ(lines[1].rfind(std::string(failed_operation) + "unsupported image format", 0), 0U)
      << lines[1];
}

TEST(AlignmentEndToEnd, MovingImageOf5000PixelsStopsAfterItsPathLine) {
  const TempDir dir;
  write_trivial_pair(dir);
  // 4999 pixels pass the size limit; 5000 in either direction stop the run.
  write_gray_png(dir / "ihc_data/a.png", 4999, 1, std::vector<std::uint8_t>(4999, white));
  write_gray_png(dir / "ihc_data/b.png", 5000, 1, std::vector<std::uint8_t>(5000, white));
  const ToolRun wide = run_tool(dir.path());
  EXPECT_EQ(wide.standard_output, "adaptive threshold = 242\n\"ihc_data/a.png\"\n" +
                                      seven_empty_steps() + "\"ihc_data/b.png\"\n");
  expect_stop(wide, "115:62", size_message);

  fs::remove(dir / "ihc_data/b.png");
  write_gray_png(dir / "ihc_data/c.png", 1, 5000, std::vector<std::uint8_t>(5000, white));
  const ToolRun high = run_tool(dir.path());
  EXPECT_EQ(high.standard_output, "adaptive threshold = 242\n\"ihc_data/a.png\"\n" +
                                      seven_empty_steps() + "\"ihc_data/c.png\"\n");
  expect_stop(high, "115:62", size_message);
}

TEST(AlignmentEndToEnd, WithoutIhcDataOnlyTheThresholdLines) {
  const TempDir dir;
  write_trivial_pair(dir);
  write_gray_png(dir / "fix_data/second.png", 1, 1, {0});
  const ToolRun run = run_tool(dir.path());
  EXPECT_EQ(run.standard_output,
            "adaptive threshold = 242\nadaptive threshold = 242\nAlignment completed!\n");
  EXPECT_EQ(run.exit_status, 0);
}

TEST(AlignmentEndToEnd, PathLinesInDebugFormAndListingErrorsSkipped) {
  const TempDir dir;
  write_trivial_pair(dir);
  write_gray_png(dir / "ihc_data/a\tb.png", 1, 1, {white});
  write_gray_png(dir / "ihc_data/a\u0301.png", 1, 1, {white});
  const ToolRun run = run_tool(dir.path());
  EXPECT_EQ(run.standard_output, "adaptive threshold = 242\n\"ihc_data/a\\tb.png\"\n" +
                                     seven_empty_steps() + "\"ihc_data/a\\u{301}.png\"\n" +
                                     seven_empty_steps() + "Alignment completed!\n");
  EXPECT_EQ(run.exit_status, 0);

  const TempDir looping;
  write_trivial_pair(looping);
  fs::create_directory_symlink("ihc_data", looping / "ihc_data");
  const ToolRun listing = run_tool(looping.path());
  EXPECT_EQ(listing.standard_output,
            "adaptive threshold = 242\n"
            "listing error: \"ihc_data\": ELOOP (40): Too many levels of symbolic links\n"
            "Alignment completed!\n");
  EXPECT_EQ(listing.exit_status, 0);
}

// The next image to be aligned is decoded while the one before it is searched and written, and
// the first alongside the reference. None of that may show: a stop leaves exactly the lines and
// files of a run that reads each image in its turn.
class OverlappedLoading : public ::testing::Test {
 protected:
  const Tissue tissue{120, dark_seed, true};
  const GrayImage fix = tissue.reference(40, 30);
  const GrayImage a = tissue.moving(40, 30, 40, 30, 1, 2);
  const GrayImage c = tissue.moving(40, 30, 40, 30, -2, 1);
  const std::string undecodable = std::string("\x89PNG\r\n\x1a\n", 8) + "no chunks follow";
};

TEST_F(OverlappedLoading, AnUndecodableEntryStopsAfterTheOutputsBeforeIt) {
  const TempDir dir;
  write_gray(dir / "fix_data/ref.png", fix);
  write_gray(dir / "ihc_data/a.png", a);
  write_file(dir / "ihc_data/b.png", undecodable);
  write_gray(dir / "ihc_data/c.png", c);
  const Expected ea = expect_alignment(fix, a, Oracle::pixels);
  ASSERT_TRUE(ea.written);
  const ToolRun run = run_tool(dir.path());
  EXPECT_EQ(run.standard_output, threshold_line(ea) + "\"ihc_data/a.png\"\n" +
                                     join_lines(ea.score_lines) + "\"ihc_data/b.png\"\n");
  EXPECT_EQ(run.exit_status, 101);
  const std::vector<std::string> lines = split_lines(run.standard_error);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0], "thread 'main' stopped at src/main:110:54:");
  EXPECT_EQ(lines[1].rfind(failed_operation, 0), 0U) << lines[1];
  // a's output is complete, c was never written, and no temporary file is left.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a_new.png", "fix_data", "ihc_data"}));
  EXPECT_TRUE(decode_png_file(dir / "a_new.png").rgb == aligned_back(fix, a, 1, 2));
}

TEST_F(OverlappedLoading, StopsOfTheReferenceAndOfTheFirstEntryKeepTheirPlace) {
  // The first entry is read alongside the reference: its failure comes after the threshold line
  // and its path line, and a failing reference stops before anything of the entries shows.
  const TempDir first_fails;
  write_gray(first_fails / "fix_data/ref.png", fix);
  write_file(first_fails / "ihc_data/a.png", undecodable);
  write_gray(first_fails / "ihc_data/c.png", c);
  const ToolRun entry = run_tool(first_fails.path());
  EXPECT_EQ(entry.standard_output,
            threshold_line(expect_alignment(fix, c, Oracle::pixels)) + "\"ihc_data/a.png\"\n");
  EXPECT_EQ(entry.exit_status, 101);
  EXPECT_EQ(split_lines(entry.standard_error).at(0), "thread 'main' stopped at src/main:110:54:");
  EXPECT_EQ(names_in(first_fails.path()), (std::vector<std::string>{"fix_data", "ihc_data"}));

  const TempDir reference_fails;
  write_file(reference_fails / "fix_data/ref.png", undecodable);
  write_gray(reference_fails / "ihc_data/a.png", a);
  const ToolRun reference = run_tool(reference_fails.path());
  EXPECT_EQ(reference.standard_output, "");
  EXPECT_EQ(reference.exit_status, 101);
  EXPECT_EQ(split_lines(reference.standard_error).at(0),
            "thread 'main' stopped at src/main:14:37:");
  EXPECT_EQ(names_in(reference_fails.path()), (std::vector<std::string>{"fix_data", "ihc_data"}));
}

TEST_F(OverlappedLoading, AnEntryLinkedToAnEarlierOutputIsReadAfterThatOutputIsWritten) {
  // b.png is a link to a's output, which holds an older image (all white) when the run starts and
  // a's aligned image once a is done: b must be aligned from the latter.
  const TempDir dir;
  write_gray(dir / "fix_data/ref.png", fix);
  write_gray(dir / "ihc_data/a.png", a);
  write_gray(dir / "a_new.png", {40, 30, std::vector<std::uint8_t>(1200, white)});
  fs::create_symlink("../a_new.png", dir / "ihc_data/b.png");
  const Expected ea = expect_alignment(fix, a, Oracle::pixels);
  ASSERT_TRUE(ea.written);
  const std::vector<std::uint8_t> a_rgb = aligned_back(fix, a, 1, 2);
  GrayImage a_output{40, 30, {}};
  for (std::size_t i = 0; i < a_rgb.size(); i += 3) {
    a_output.pixels.push_back(a_rgb[i]);  // gray stored as RGB reads back as the same gray
  }
  const Expected eb = expect_alignment(fix, a_output, Oracle::pixels);
  const Expected stale =
      expect_alignment(fix, {40, 30, std::vector<std::uint8_t>(1200, white)}, Oracle::masks);
  ASSERT_NE(eb.score_lines, stale.score_lines);
  const ToolRun run = run_tool(dir.path());
  EXPECT_EQ(run.standard_output, threshold_line(ea) + "\"ihc_data/a.png\"\n" +
                                     join_lines(ea.score_lines) + "\"ihc_data/b.png\"\n" +
                                     join_lines(eb.score_lines) + "Alignment completed!\n");
  EXPECT_EQ(run.exit_status, 0);
}

// An entry's output is written while the next entries are searched and decoded. A stop that
// comes meanwhile still finds every earlier output complete and in place, shows no line of a later
// entry and leaves no temporary file. The images are large enough that writing the first output
// takes a while.
class OverlappedWriting : public ::testing::Test {
 protected:
  static constexpr std::uint32_t side = 1000;
  const Tissue tissue{side + 100, dark_seed, true};
  const GrayImage fix = tissue.reference(side, side);
  const GrayImage a = tissue.moving(side, side, side, side, 3, -4);
  const GrayImage b = tissue.moving(side, side, side, side, -2, 5);
  const Expected ea = expect_alignment(fix, a, Oracle::correlation);
  const Expected eb = expect_alignment(fix, b, Oracle::correlation);

  void SetUp() override {
    ASSERT_TRUE(ea.written);
    ASSERT_TRUE(eb.written);
  }

  [[nodiscard]] std::string lines_of(const std::string& name, const Expected& expected) const {
    return "\"ihc_data/" + name + "\"\n" + join_lines(expected.score_lines);
  }

  // The output of `image`: the window at the offset the search finds, cut from its RGB pixels.
  [[nodiscard]] static std::vector<std::uint8_t> output_of(const GrayImage& image,
                                                           const Expected& expected) {
    std::vector<std::uint8_t> rgb;
    for (const std::uint8_t value : image.pixels) {
      rgb.insert(rgb.end(), {value, value, value});
    }
    return result_output::crop_aligned_window(rgb, image.width, image.height, side, side,
                                              expected.step, expected.offset.row_offset,
                                              expected.offset.column_offset);
  }
};

TEST_F(OverlappedWriting, AnUnreadableEntryStopsAfterTheOutputBeforeItIsComplete) {
  const TempDir dir;
  write_gray(dir / "fix_data/ref.png", fix);
  write_gray(dir / "ihc_data/a.png", a);
  write_file(dir / "ihc_data/b.png", std::string("\x89PNG\r\n\x1a\n", 8) + "no chunks follow");
  write_gray(dir / "ihc_data/c.png", b);
  const ToolRun run = run_tool(dir.path());
  EXPECT_EQ(run.standard_output, threshold_line(ea) + lines_of("a.png", ea) + "\"ihc_data/b.png\"\n");
  EXPECT_EQ(run.exit_status, 101);
  EXPECT_EQ(split_lines(run.standard_error).at(0), "thread 'main' stopped at src/main:110:54:");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a_new.png", "fix_data", "ihc_data"}));
  EXPECT_TRUE(decode_png_file(dir / "a_new.png").rgb == output_of(a, ea));
}

TEST_F(OverlappedWriting, AnUnwritableOutputStopsBeforeTheLinesOfTheEntriesAfterIt) {
  // A folder in the way of a's output (while b is searched) or of b's (while c is).
  for (const std::string blocked : {"a", "b"}) {
    SCOPED_TRACE(blocked);
    const TempDir dir;
    write_gray(dir / "fix_data/ref.png", fix);
    write_gray(dir / "ihc_data/a.png", a);
    write_gray(dir / "ihc_data/b.png", b);
    write_gray(dir / "ihc_data/c.png", a);
    fs::create_directory(dir / (blocked + "_new.png"));
    const ToolRun run = run_tool(dir.path());
    const std::string a_lines = threshold_line(ea) + lines_of("a.png", ea);
    EXPECT_EQ(run.standard_output, blocked == "a" ? a_lines : a_lines + lines_of("b.png", eb));
    expect_stop(run, "400:55",
                std::string(failed_operation) + "input/output error: \"" + blocked +
                    "_new.png\": EISDIR (21): Is a directory");
    // Only the folder in the way and the outputs before it; no temporary file.
    if (blocked == "a") {
      EXPECT_EQ(names_in(dir.path()),
                (std::vector<std::string>{"a_new.png", "fix_data", "ihc_data"}));
      EXPECT_TRUE(fs::is_empty(dir / "a_new.png"));
    } else {
      EXPECT_EQ(names_in(dir.path()),
                (std::vector<std::string>{"a_new.png", "b_new.png", "fix_data", "ihc_data"}));
      EXPECT_TRUE(decode_png_file(dir / "a_new.png").rgb == output_of(a, ea));
    }
  }
}

TEST_F(OverlappedWriting, StandardOutputClosedMidStudyStopsWithEveryEarlierOutputComplete) {
  // The reader goes away once it has a's lines; b's path line, printed once a's output is in
  // place, is the first to fail, unless the tool gets further before the pipe closes. Either way
  // the stop is a failed print and every output present is complete.
  const TempDir dir;
  write_gray(dir / "fix_data/ref.png", fix);
  write_gray(dir / "ihc_data/a.png", a);
  write_gray(dir / "ihc_data/b.png", b);
  write_gray(dir / "ihc_data/c.png", a);
  RunOptions options;
  options.close_stdout_after_lines = 2 + ea.score_lines.size();
  const ToolRun run = run_tool(dir.path(), options);
  EXPECT_EQ(run.standard_output.rfind(threshold_line(ea) + lines_of("a.png", ea), 0), 0U)
      << run.standard_output;
  EXPECT_EQ(run.exit_status, 101);
  const std::vector<std::string> lines = split_lines(run.standard_error);
  ASSERT_EQ(lines.size(), 3U) << run.standard_error;
  EXPECT_EQ(lines[1],
            "failed printing to stdout: input/output error: \"standard output\": EPIPE (32): "
            "Broken pipe");
  const std::vector<std::string> names = names_in(dir.path());
  ASSERT_GE(names.size(), 3U);
  EXPECT_EQ(names[0], "a_new.png");
  for (const std::string& name : names) {
    if (name == "fix_data" || name == "ihc_data") {
      continue;
    }
    SCOPED_TRACE(name);
    ASSERT_TRUE(name == "a_new.png" || name == "b_new.png" || name == "c_new.png");
    EXPECT_TRUE(decode_png_file(dir / name).rgb ==
                (name == "b_new.png" ? output_of(b, eb) : output_of(a, ea)));
  }
}

}  // namespace
}  // namespace halvo::testing
