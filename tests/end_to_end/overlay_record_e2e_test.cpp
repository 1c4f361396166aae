// halvo_overlay --record through the real binaries: the overlays, thumbnails and quality lines of
// a study run with a record, and of records written by hand where the expected pixels are known.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "image_io/convert.hpp"
#include "image_io/image_reader.hpp"
#include "overlay/overlay.hpp"
#include "overlay/quality.hpp"
#include "support/json_lines.hpp"
#include "support/png_fixture.hpp"
#include "support/shifted_study.hpp"
#include "support/tool_run.hpp"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the overlay program as a child process and compares what it prints and writes with
// pictures and numbers computed in the test through the overlay library. The first test gets its
// record from a real alignment run. The fixture tests assemble record text from helper strings, so
// that line order, windows, stems and faults can be chosen freely. In both, draw starts the
// program, its printed JSON lines name the files to read back, and expect_pair checks the
// side-by-side thumbnails pixel by pixel. The record and the drawings live outside the run folder,
// which holds just the references, entries and outputs.
constexpr std::uint32_t fix_width = ShiftedStudy::fix_width;
constexpr std::uint32_t fix_height = ShiftedStudy::fix_height;

// Extra options go after the three fixed ones. The binary is passed explicitly because run_tool
// without one, as in the recorded study below, runs the alignment tool instead.
ToolRun draw(const fs::path& record, const fs::path& run_dir, const fs::path& out,
             std::vector<std::string> more = {}) {
  RunOptions options;
  options.arguments = {"--record",       record.string(), "--run-dir",
                       run_dir.string(), "--out",         out.string()};
  options.arguments.insert(options.arguments.end(), more.begin(), more.end());
  return run_tool(run_dir, options, HALVO_OVERLAY_BINARY);
}

// An unreadable image is reported as a non-fatal failure and gives an empty vector, because a
// function that returns a value cannot use ASSERT.
std::vector<std::uint8_t> gray_of(const fs::path& path) {
  const auto image = image_io::read_image(path.string());
  EXPECT_TRUE(image.has_value()) << path;
  return image ? image_io::convert_to_gray(*image) : std::vector<std::uint8_t>{};
}

// An unreadable image gives a picture of 0 x 0 after the failure is reported, so the size checks
// of a caller fail too.
overlay::RgbPicture picture_of(const fs::path& path) {
  const auto image = image_io::read_image(path.string());
  EXPECT_TRUE(image.has_value()) << path;
  if (!image) {
    return {};
  }
  return {image->width, image->height, image_io::convert_to_rgb(*image)};
}

// Quality numbers are expected with four decimals. Formatting and parsing back gives the double
// nearest to that decimal text, the same one a JSON parser reads from it, so callers can compare
// with EXPECT_EQ and need no tolerance. For example 2.0 / 3.0 becomes 0.6667.
double rounded(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", value);
  return std::strtod(text, nullptr);
}

// The overlay and thumbnail of one printed line are the reference and the output laid over each
// other, at the sides asked for, and its quality is measured over the recorded window.
void expect_drawn(const json& line, const fs::path& run_dir, const fs::path& out,
                  const json& recorded, std::uint32_t longest_side, std::uint32_t thumbnail_side) {
  // Puts the whole printed line in each failure message, since the checks below run for several
  // lines.
  SCOPED_TRACE(line.dump());
  const std::vector<std::uint8_t> reference =
      gray_of(run_dir / line.at("reference").get<std::string>());
  const std::vector<std::uint8_t> aligned = gray_of(run_dir / line.at("output").get<std::string>());
  const overlay::RgbPicture full =
      overlay::compose_overlay(reference, aligned, fix_width, fix_height);
  // The expected picture is composed at full size first and shrunk afterwards. Shrinking the two
  // gray images before laying them over each other could give other pixel values.
  const overlay::RgbPicture expected = overlay::downscale(full, longest_side);
  const overlay::RgbPicture drawn = picture_of(out / line.at("overlay").get<std::string>());
  EXPECT_EQ(drawn.width, expected.width);
  EXPECT_EQ(drawn.height, expected.height);
  EXPECT_TRUE(drawn.rgb == expected.rgb);
  const overlay::RgbPicture thumbnail = picture_of(out / line.at("thumbnail").get<std::string>());
  // The thumbnail is derived from the overlay that was already shrunk, not from the full picture.
  // Both steps must stay in this order for the pixels to match exactly.
  EXPECT_TRUE(thumbnail.rgb == overlay::downscale(expected, thumbnail_side).rgb);

  const json& window = recorded.at("window");
  // The bounds are half-open: in a 40 x 30 image the full window is rows 0 to 30 and columns 0 to
  // 40, and equal begin and end mean an empty window.
  geometry::LandedWindow landed;
  landed.row_begin = window.at("row_begin").get<std::uint32_t>();
  landed.row_end = window.at("row_end").get<std::uint32_t>();
  landed.col_begin = window.at("col_begin").get<std::uint32_t>();
  landed.col_end = window.at("col_end").get<std::uint32_t>();
  // Quality is measured on the full-size gray images, so the sides asked for do not change the
  // printed numbers.
  const overlay::AlignmentQuality quality =
      overlay::measure_alignment(reference, aligned, fix_width, fix_height, landed);
  // A window with nothing to measure has no correlation, and the program must then print null and
  // not a number such as 0.
  if (quality.correlation) {
    EXPECT_EQ(line.at("correlation").get<double>(), rounded(*quality.correlation));
  } else {
    EXPECT_TRUE(line.at("correlation").is_null());
  }
  EXPECT_EQ(line.at("overlap").get<double>(), rounded(quality.overlap_share));
  // These four fields keep their names from the record to the printed line. The two checked after
  // the loop are renamed: path becomes entry, and accepted_step becomes step.
  for (const char* field : {"reference", "output", "row_shift", "col_shift"}) {
    EXPECT_EQ(line.at(field), recorded.at(field)) << field;
  }
  EXPECT_EQ(line.at("entry"), recorded.at("path"));
  EXPECT_EQ(line.at("step"), recorded.at("accepted_step"));
}

// A pair thumbnail: the reference's gray from the top-left corner, the entry's just right of it,
// white wherever the shorter of the two does not reach.
void expect_pair(const overlay::RgbPicture& pair, const std::vector<std::uint8_t>& reference,
                 std::uint32_t reference_width, std::uint32_t reference_height,
                 const std::vector<std::uint8_t>& entry, std::uint32_t entry_width,
                 std::uint32_t entry_height) {
  // The sizes are fatal checks because the loops index the pixels by them. A fatal failure leaves
  // this helper only, and the calling test goes on.
  ASSERT_EQ(pair.width, reference_width + entry_width);
  ASSERT_EQ(pair.height, std::max(reference_height, entry_height));
  std::size_t wrong = 0;
  for (std::uint32_t y = 0; y < pair.height; ++y) {
    for (std::uint32_t x = 0; x < pair.width; ++x) {
      std::uint8_t expected = 255;
      // A pixel left of the seam belongs to the reference and one right of it to the entry. One
      // that is below its own image matches neither branch and stays white.
      if (x < reference_width && y < reference_height) {
        expected = reference[y * reference_width + x];
      } else if (x >= reference_width && y < entry_height) {
        // The sum is formed before the reference width is taken off, and x is at least that width
        // here, so the unsigned result cannot wrap. With a reference 40 wide and an entry 20 wide,
        // x = 45 and y = 5 give 5 * 20 + 45 - 40 = 105, which is row 5, column 5.
        expected = entry[y * entry_width + x - reference_width];
      }
      for (std::size_t c = 0; c < 3; ++c) {
        // Each of the three channels must equal the gray value. Mismatches are counted and
        // reported once, as a wrong picture would otherwise print thousands of failures.
        wrong += pair.rgb[(std::size_t{y} * pair.width + x) * 3 + c] != expected;
      }
    }
  }
  EXPECT_EQ(wrong, 0U);
}

TEST(OverlayRecord, DrawsTheOutputsOfARecordedStudyAndTheLastWriterOfEach) {
  const ShiftedStudy study;
  const TempDir run_dir;
  const TempDir elsewhere;
  write_gray_png(run_dir / "fix_data/ref.png", fix_width, fix_height, study.reference());
  write_gray_png(run_dir / "ihc_data/b.png", fix_width, fix_height, study.cut(40, 30, 3, -2));
  // Differs from a.png below only in the case of its extension, so both entries write a_new.png.
  // Its size of 47 x 36 also differs from that of the reference.
  write_gray_png(run_dir / "ihc_data/a.PNG", 47, 36, study.cut(47, 36, -4, 5));
  write_gray_png(run_dir / "ihc_data/a.png", fix_width, fix_height, study.cut(40, 30, 2, 4));
  // A plain white entry of 20 x 10, hence the 200 pixels. It gives the aligner nothing to match
  // and so covers the case of an entry without an output.
  write_gray_png(run_dir / "ihc_data/blank.png", 20, 10, std::vector<std::uint8_t>(200, 255));
  const fs::path record = elsewhere / "run.jsonl";
  ASSERT_EQ(run_tool(run_dir.path(), {{"HALVO_RECORD=" + record.string()}}).exit_status, 0);
  // Assigning by output name in file order keeps the last line for each output, which is the rule
  // the overlay program is expected to follow.
  std::map<std::string, json> last_entry;
  for (const json& line : json_lines(read_file(record))) {
    if (line.at("kind") == "entry" && !line.at("output").is_null()) {
      last_entry[line.at("output").get<std::string>()] = line;
    }
  }
  ASSERT_EQ(last_entry.size(), 2U);
  // Makes sure the record really has a.png after a.PNG. Without this the later check on the chosen
  // entry would prove nothing.
  ASSERT_EQ(last_entry.at("a_new.png").at("path"), "ihc_data/a.png");

  const fs::path out = elsewhere / "overlays";
  const ToolRun run = draw(record, run_dir.path(), out, {"--longest-side", "20"});
  EXPECT_EQ(run.standard_error, "");
  ASSERT_EQ(run.exit_status, 0);
  const std::vector<json> lines = json_lines(run.standard_output);
  // Two outputs and the blank entry. The two entries that share a_new.png count once.
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0].at("output"), "a_new.png");
  EXPECT_EQ(lines[0].at("entry"), "ihc_data/a.png");  // not a.PNG, whose output was replaced
  EXPECT_EQ(lines[0].at("overlay"), "a_overlay.png");
  EXPECT_EQ(lines[0].at("thumbnail"), "thumbnails/a_thumbnail.png");
  EXPECT_EQ(lines[1].at("output"), "b_new.png");
  // The blank entry left no output: it is shown beside its reference, after the outputs.
  EXPECT_EQ(lines[2], json::parse(R"({"version":1,"output":null,"entry":"ihc_data/blank.png",)"
                                  R"("reference":"fix_data/ref.png","stem":"blank",)"
                                  R"("thumbnail":"thumbnails/blank_pair.png"})"));
  // The entry is white like the filler around it, so the right part is white throughout. The size
  // check is what fixes its place: 40 + 20 wide and 30 high.
  expect_pair(picture_of(out / "thumbnails/blank_pair.png"), study.reference(), fix_width,
              fix_height, std::vector<std::uint8_t>(200, 255), 20, 10);
  // Every output line's keys, in this order; every line has the version, and the overlay and
  // thumbnail are named after the stem, the output's name without "_new.png".
  for (const std::string& text : split_lines(run.standard_output)) {
    SCOPED_TRACE(text);
    const json line = json::parse(text);
    EXPECT_EQ(line.at("version"), 1);
    if (line.at("output").is_null()) {
      continue;
    }
    std::vector<std::string> keys;
    // The plain json type sorts its keys, so the order in the printed text can be seen only
    // through ordered_json.
    const auto parsed = nlohmann::ordered_json::parse(text);
    for (const auto& item : parsed.items()) {
      keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "output", "entry", "reference", "stem",
                                              "step", "row_shift", "col_shift", "correlation",
                                              "overlap", "overlay", "thumbnail"}));
    const std::string stem = line.at("stem").get<std::string>();
    EXPECT_EQ(line.at("output"), stem + "_new.png");
    EXPECT_EQ(line.at("overlay"), stem + "_overlay.png");
    EXPECT_EQ(line.at("thumbnail"), "thumbnails/" + stem + "_thumbnail.png");
  }
  // No thumbnail side was given to draw, so the 160 passed below stands for the side the program
  // uses by itself, while 20 repeats the option given above.
  for (const json& line : {lines[0], lines[1]}) {
    expect_drawn(line, run_dir.path(), out, last_entry.at(line.at("output").get<std::string>()), 20,
                 160);
    // Aligned back exactly: the output shows the reference's own pixels where the entry landed.
    EXPECT_EQ(line.at("correlation"), 1.0);
  }
  // Entry b was cut 3 rows and 2 columns off the reference, so 30 - 3 = 27 rows and 40 - 2 = 38
  // columns of the 1200 pixels are covered: 1026 / 1200 = 0.855.
  EXPECT_EQ(lines[1].at("overlap"), rounded(27.0 * 38.0 / 1200.0));
  // The full listing also proves that no temporary or extra file stays behind, and that the blank
  // entry got no overlay.
  EXPECT_EQ(names_in(out),
            (std::vector<std::string>{"a_overlay.png", "b_overlay.png", "thumbnails"}));
  EXPECT_EQ(names_in(out / "thumbnails"),
            (std::vector<std::string>{"a_thumbnail.png", "b_thumbnail.png", "blank_pair.png"}));
}

// A hand-written record over images the test makes: the reference, the outputs and the windows
// are known, and the entries themselves do not exist.
class HandWrittenRecord : public ::testing::Test {
 protected:
  // Makes two clearly different patterns without a random source. The first counts up and wraps
  // after 250, the second falls by 7 per pixel modulo 256. Outputs x and z hold the first pattern
  // and y the second, so pairing an output with the wrong reference changes the overlay.
  void SetUp() override {
    for (std::uint32_t i = 0; i < fix_width * fix_height; ++i) {
      first_.push_back(static_cast<std::uint8_t>(i % 251));
      second_.push_back(static_cast<std::uint8_t>(255 - (i * 7) % 256));
    }
    write_gray_png(dir_ / "fix_data/first.png", fix_width, fix_height, first_);
    write_gray_png(dir_ / "fix_data/second.png", fix_width, fix_height, second_);
    write_gray_png(dir_ / "x_new.png", fix_width, fix_height, first_);
    write_gray_png(dir_ / "y_new.png", fix_width, fix_height, second_);
    write_gray_png(dir_ / "z_new.png", fix_width, fix_height, first_);
  }

  // An entry line without an output, with the stem the tool takes from `path`.
  static std::string unwritten(const std::string& reference, const std::string& path) {
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is the name.
    // Cutting at the last dot then turns "ihc_data/w.v2.png" into the stem "w.v2".
    const std::string name = path.substr(path.rfind('/') + 1);
    return R"({"kind":"entry","reference":"fix_data/)" + reference + R"(.png","path":")" + path +
           R"(","accepted_step":null,"reason":"border","row_shift":null,"col_shift":null,)"
           R"("window":null,"output":null,"stem":")" +
           name.substr(0, name.rfind('.')) + "\"}\n";
  }

  // The entry path is "gone_" plus the output's letter and names no file unless a test makes one.
  // The shifts stay at 1 and -1 whatever the window, so an overlap of 1.0 for the default window
  // shows that the recorded window is used and not one worked out from the shifts.
  static std::string entry(
      const std::string& reference, const std::string& output,
      const std::string& window = R"({"row_begin":0,"row_end":30,"col_begin":0,"col_end":40})") {
    return R"({"kind":"entry","reference":"fix_data/)" + reference +
           R"(.png","path":"ihc_data/gone_)" + output +
           R"(.png","width":40,"height":30,"steps":[],"accepted_step":2,"reason":null,)"
           R"("row_shift":1,"col_shift":-1,"window":)" +
           window + R"(,"output":")" + output + R"(_new.png","stem":")" + output + "\"}\n";
  }

  const std::string run_line_ =
      R"({"kind":"run","version":1,"program":"halvo_alignment","program_version":"0.1.0"})"
      "\n";
  // The run folder. Record and drawings go to elsewhere_, which lets a test compare the listing of
  // this folder before and after a run.
  const TempDir dir_;
  const TempDir elsewhere_;
  std::vector<std::uint8_t> first_;
  std::vector<std::uint8_t> second_;
};

TEST_F(HandWrittenRecord, EachOutputAgainstItsOwnReferenceWithoutReadingTheEntries) {
  // z is aligned to the second reference first, then to the first: the later line counts. Lines
  // of kinds this program does not read and a last line cut short are left out. Entries whose last
  // line has no output are drawn beside their reference, one per stem: gone_x wrote an output
  // after its line without one, w.png and w.PNG share a stem (the later counts), and gone_y's
  // last line, after its output, has none.
  std::vector<std::uint8_t> w_entry(50 * 60);
  for (std::size_t i = 0; i < w_entry.size(); ++i) {
    w_entry[i] = static_cast<std::uint8_t>(i * 3 % 256);
  }
  const std::vector<std::uint8_t> y_entry(12 * 8, 90);
  // Only the w.PNG spelling is put on disk. If the program chose the earlier w.png line, it would
  // fail on a missing file.
  write_gray_png(dir_ / "ihc_data/w.PNG", 50, 60, w_entry);
  write_gray_png(dir_ / "ihc_data/gone_y.png", 12, 8, y_entry);
  // The two lines of gone_x state different stems, "gone_x" and "x", so it is their common path
  // that shows the entry did get an output. The final fragment has no newline and is dropped. If
  // it counted, x would be drawn over the second reference.
  const std::string text =
      run_line_ +
      R"({"kind":"reference","path":"fix_data/first.png","future_field":1})"
      "\n" +
      unwritten("first", "ihc_data/gone_x.png") + entry("second", "z") + entry("first", "x") +
      entry("second", "y") +
      // A line of a record written before entry lines stated the stem: taken from the path.
      R"({"kind":"entry","reference":"fix_data/first.png","path":"ihc_data/w.png","output":null})"
      "\n" +
      unwritten("second", "ihc_data/w.PNG") + unwritten("first", "ihc_data/gone_y.png") +
      entry("first", "z", R"({"row_begin":5,"row_end":20,"col_begin":0,"col_end":0})") +
      R"({"kind":"a_kind_added_later"})"
      "\n" +
      entry("second", "x").substr(0, 50);
  write_file(elsewhere_ / "run.jsonl", text);
  const ToolRun run = draw(elsewhere_ / "run.jsonl", dir_.path(), elsewhere_ / "out");
  EXPECT_EQ(run.standard_error, "");
  ASSERT_EQ(run.exit_status, 0);
  const std::vector<json> lines = json_lines(run.standard_output);
  // Three outputs and two entries without one. Each group comes sorted by name, although the
  // record has z before x and w before gone_y.
  ASSERT_EQ(lines.size(), 5U);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string name = std::string(1, static_cast<char>('x' + i));
    SCOPED_TRACE(name);
    EXPECT_EQ(lines[i].at("output"), name + "_new.png");
    EXPECT_EQ(lines[i].at("entry"), "ihc_data/gone_" + name + ".png");
    EXPECT_EQ(lines[i].at("step"), 2);
    EXPECT_EQ(lines[i].at("row_shift"), 1);
    EXPECT_EQ(lines[i].at("col_shift"), -1);
    const overlay::RgbPicture drawn =
        picture_of(elsewhere_ / "out" / lines[i].at("overlay").get<std::string>());
    // Mirrors what SetUp wrote: only y holds the second pattern. The comparison is with the
    // unshrunk composition, so the default longest side must leave 40 x 30 as it is.
    const std::vector<std::uint8_t>& output = name == "y" ? second_ : first_;
    const std::vector<std::uint8_t>& reference = name == "x" || name == "z" ? first_ : second_;
    EXPECT_TRUE(drawn.rgb ==
                overlay::compose_overlay(reference, output, fix_width, fix_height).rgb);
  }
  EXPECT_EQ(lines[0].at("reference"), "fix_data/first.png");
  // Output x and its reference are the same picture and the window covers all of it, so both
  // numbers are exactly 1.
  EXPECT_EQ(lines[0].at("correlation"), 1.0);
  EXPECT_EQ(lines[0].at("overlap"), 1.0);
  EXPECT_EQ(lines[1].at("reference"), "fix_data/second.png");
  EXPECT_EQ(lines[2].at("reference"), "fix_data/first.png");
  // An empty window: nothing to measure.
  EXPECT_TRUE(lines[2].at("correlation").is_null());
  // The window spans rows 5 to 20 but columns 0 to 0: 15 * 0 pixels of 1200.
  EXPECT_EQ(lines[2].at("overlap"), 0.0);

  // Comparing whole objects also proves that such a line has no further keys, such as a step or
  // shifts.
  EXPECT_EQ(lines[3], json::parse(R"({"version":1,"output":null,"entry":"ihc_data/gone_y.png",)"
                                  R"("reference":"fix_data/first.png","stem":"gone_y",)"
                                  R"("thumbnail":"thumbnails/gone_y_pair.png"})"));
  EXPECT_EQ(lines[4], json::parse(R"({"version":1,"output":null,"entry":"ihc_data/w.PNG",)"
                                  R"("reference":"fix_data/second.png","stem":"w",)"
                                  R"("thumbnail":"thumbnails/w_pair.png"})"));
  expect_pair(picture_of(elsewhere_ / "out/thumbnails/gone_y_pair.png"), first_, fix_width,
              fix_height, y_entry, 12, 8);
  // Here the entry is the taller image: the pair is 40 + 50 = 90 wide and 60 high, with white
  // below the reference from row 30 on.
  expect_pair(picture_of(elsewhere_ / "out/thumbnails/w_pair.png"), second_, fix_width, fix_height,
              w_entry, 50, 60);
}

TEST_F(HandWrittenRecord, MeasuringPrintsTheDrawnLinesWithoutOverlaysAndWritesNothing) {
  // The same record drawn and measured: each measured line is the drawn one without overlay and
  // thumbnail (entries without an output keep output, entry and reference), and no file appears,
  // not even for an entry that does not exist.
  const std::string text = run_line_ + entry("second", "z") + entry("first", "x") +
                           entry("first", "z",
                                 R"({"row_begin":5,"row_end":20,"col_begin":0,)"
                                 R"("col_end":0})") +
                           entry("second", "y") + unwritten("first", "ihc_data/none.png");
  write_file(elsewhere_ / "run.jsonl", text);
  // Drawing reads this entry for its pair thumbnail and would exit with status 1 if it were
  // missing.
  write_gray_png(dir_ / "ihc_data/none.png", 4, 4, std::vector<std::uint8_t>(16, 7));
  const ToolRun drawn = draw(elsewhere_ / "run.jsonl", dir_.path(), elsewhere_ / "out");
  ASSERT_EQ(drawn.exit_status, 0) << drawn.standard_error;
  // Removed between the two runs, so measuring succeeds only if it does not open entries. The
  // listing has to be taken after this, or the removal itself would count as a change.
  fs::remove(dir_ / "ihc_data/none.png");
  const auto before = names_in(dir_.path());
  RunOptions options;
  options.arguments = {"--record", (elsewhere_ / "run.jsonl").string(), "--run-dir",
                       dir_.path().string(), "--measure"};
  const ToolRun measured = run_tool(dir_.path(), options, HALVO_OVERLAY_BINARY);
  EXPECT_EQ(measured.standard_error, "");
  ASSERT_EQ(measured.exit_status, 0);
  std::vector<json> expected = json_lines(drawn.standard_output);
  // Erasing a key that is absent does nothing. The line of the entry without an output has no
  // overlay, so it loses only its thumbnail.
  for (json& line : expected) {
    line.erase("overlay");
    line.erase("thumbnail");
  }
  // Compares number, order and values of the lines at once, so the quality must be the same in
  // both modes.
  EXPECT_EQ(json_lines(measured.standard_output), expected);
  ASSERT_EQ(expected.size(), 4U);
  EXPECT_EQ(expected[0].at("correlation"), 1.0);
  EXPECT_TRUE(expected[2].at("correlation").is_null());
  EXPECT_EQ(names_in(dir_.path()), before);

  // Measuring and drawing at once, or measuring without a record, are wrong arguments.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--record", (elsewhere_ / "run.jsonl").string(), "--run-dir",
                                 dir_.path().string(), "--measure", "--out",
                                 (elsewhere_ / "o").string()},
        std::vector<std::string>{"--run-dir", dir_.path().string(), "--measure"}}) {
    // Replaces the whole argument list, so nothing of the valid call above carries over.
    options.arguments = arguments;
    const ToolRun wrong = run_tool(dir_.path(), options, HALVO_OVERLAY_BINARY);
    EXPECT_EQ(wrong.exit_status, 2);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(wrong.standard_error.rfind("usage: halvo_overlay", 0), 0U) << wrong.standard_error;
  }
  // The arguments have to be refused before the output folder is created.
  EXPECT_FALSE(fs::exists(elsewhere_ / "o"));
}

TEST_F(HandWrittenRecord, TheDrawingsAreNamedAfterTheRecordedStem) {
  // The names come from the stem the record states, not from the output's or the entry's name.
  write_gray_png(dir_ / "ihc_data/w.v2.png", 4, 4, std::vector<std::uint8_t>(16, 7));
  std::string output_line = entry("first", "x");
  // Replaces the 10 characters of "stem":"x", found from the end, and leaves the output as
  // x_new.png. Output name and stem now disagree, which shows which of them names the drawings.
  output_line.replace(output_line.rfind(R"("stem":"x")"), 10, R"("stem":"scan.01")");
  std::string pair_line = unwritten("first", "ihc_data/w.v2.png");
  // Guards the helper: only the last extension may be cut off, or the pair name checked below
  // would not test a stem with a dot.
  ASSERT_NE(pair_line.find(R"("stem":"w.v2")"), std::string::npos);
  write_file(elsewhere_ / "run.jsonl", run_line_ + output_line + pair_line);
  const ToolRun run = draw(elsewhere_ / "run.jsonl", dir_.path(), elsewhere_ / "out");
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  const std::vector<json> lines = json_lines(run.standard_output);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].at("output"), "x_new.png");
  EXPECT_EQ(lines[0].at("stem"), "scan.01");
  // The ".01" is part of the stem and must not be taken for an extension and dropped.
  EXPECT_EQ(lines[0].at("overlay"), "scan.01_overlay.png");
  EXPECT_EQ(lines[0].at("thumbnail"), "thumbnails/scan.01_thumbnail.png");
  EXPECT_EQ(lines[1].at("thumbnail"), "thumbnails/w.v2_pair.png");
  EXPECT_EQ(names_in(elsewhere_ / "out"),
            (std::vector<std::string>{"scan.01_overlay.png", "thumbnails"}));
  EXPECT_EQ(names_in(elsewhere_ / "out/thumbnails"),
            (std::vector<std::string>{"scan.01_thumbnail.png", "w.v2_pair.png"}));
}

TEST_F(HandWrittenRecord, APairIsShrunkToTheThumbnailSide) {
  // A 40 x 30 reference and an 8 x 16 entry at side 20: 20 x 15 and 8 x 16 (already small enough).
  write_gray_png(dir_ / "ihc_data/tall.png", 8, 16, std::vector<std::uint8_t>(8 * 16, 0));
  write_file(elsewhere_ / "run.jsonl", run_line_ + unwritten("first", "ihc_data/tall.png"));
  const ToolRun run =
      draw(elsewhere_ / "run.jsonl", dir_.path(), elsewhere_ / "out", {"--thumbnail-side", "20"});
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  const overlay::RgbPicture pair = picture_of(elsewhere_ / "out/thumbnails/tall_pair.png");
  // Each image is shrunk by itself before they are joined: 20 + 8 = 28 wide, and the larger of 15
  // and 16 high. Shrinking the joined 48 x 30 picture to side 20 would give another size.
  EXPECT_EQ(pair.width, 28U);
  EXPECT_EQ(pair.height, 16U);
  // Reads the first channel only, which is enough for gray. The cast to int makes a failure print
  // a number and not a character.
  const auto at = [&](std::uint32_t x, std::uint32_t y) {
    return static_cast<int>(pair.rgb[(std::size_t{y} * pair.width + x) * 3]);
  };
  // The seam lies between columns 19 and 20. Row 15 exists in the 16-row entry but not in the
  // reference, whose rows end at 14.
  EXPECT_EQ(at(20, 15), 0);    // the entry's last row
  EXPECT_EQ(at(19, 15), 255);  // below the shrunk reference: white
  EXPECT_EQ(names_in(elsewhere_ / "out"), (std::vector<std::string>{"thumbnails"}));
}

TEST_F(HandWrittenRecord, RecordsAndImagesThatCannotBeRead) {
  // One faulty input and the exact result expected. Status 2 stands for a record that cannot be
  // used, status 1 for a good record that names an image which cannot be read.
  struct Case {
    const char* name;
    std::string record;  // empty: no record file
    int status;
    std::string message;
  };
  const std::string path = (elsewhere_ / "run.jsonl").string();
  // The empty string already means that no file is written, so the "empty" case uses a single
  // newline. The "broken line" case ends with a newline too, which makes it an error, unlike the
  // unfinished last line that an earlier test expects to be dropped.
  const Case cases[] = {
      {"no record file", "", 2,
       "halvo_overlay: input/output error: \"" + path +
           "\": ENOENT (2): No such file or directory"},
      {"empty", "\n", 2, "halvo_overlay: " + path + ": line 1: not a JSON object"},
      {"another version",
       R"({"kind":"run","version":2,"program":"halvo_alignment","program_version":"9"})"
       "\n",
       2, "halvo_overlay: " + path + ": line 1: record version 2, this program reads version 1"},
      {"not a record",
       R"({"kind":"entry"})"
       "\n",
       2,
       "halvo_overlay: " + path +
           ": line 1: not a run record (the first line is not a `run` line with a `version`)"},
      {"broken line", run_line_ + entry("first", "x") + "{\"kind\":\n", 2,
       "halvo_overlay: " + path + ": line 3: not a JSON object"},
      {"entry without a window", run_line_ + entry("first", "x", "null"), 2,
       "halvo_overlay: " + path +
           ": line 2: an entry with an output lacks a whole number among width, height, "
           "accepted_step, row_shift, col_shift and the window's bounds"},
      {"missing output", run_line_ + entry("first", "gone"), 1,
       "halvo_overlay: input/output error: \"" + (dir_ / "gone_new.png").string() +
           "\": ENOENT (2): No such file or directory"},
      {"missing entry without an output", run_line_ + unwritten("first", "ihc_data/none.png"), 1,
       "halvo_overlay: input/output error: \"" + (dir_ / "ihc_data/none.png").string() +
           "\": ENOENT (2): No such file or directory"},
      {"entry without an output or a path",
       run_line_ + R"({"kind":"entry","reference":"fix_data/first.png","output":null})"
                   "\n",
       2, "halvo_overlay: " + path + ": line 2: `reference` or `path` is not a path"},
      {"empty stem",
       run_line_ + R"({"kind":"entry","reference":"fix_data/first.png","path":"ihc_data/a.png",)"
                   R"("output":null,"stem":""})"
                   "\n",
       2, "halvo_overlay: " + path + ": line 2: `stem` is not a file name's stem"},
      {"no stem stated, none in the path",
       run_line_ + R"({"kind":"entry","reference":"fix_data/first.png","path":"ihc_data/..",)"
                   R"("output":null})"
                   "\n",
       2, "halvo_overlay: " + path + ": line 2: `stem` is not a file name's stem"},
      {"stem that names a folder",
       run_line_ + R"({"kind":"entry","reference":"fix_data/first.png","path":"ihc_data/a.png",)"
                   R"("output":"a_new.png","stem":"../a"})"
                   "\n",
       2, "halvo_overlay: " + path + ": line 2: `stem` is not a file name's stem"},
      {"missing reference", run_line_ + entry("third", "x"), 1,
       "halvo_overlay: input/output error: \"" + (dir_ / "fix_data/third.png").string() +
           "\": ENOENT (2): No such file or directory"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Clears the record of the previous case, so that the case without a record finds none.
    // Removing a file that does not exist is no error.
    fs::remove(path);
    if (!test.record.empty()) {
      write_file(path, test.record);
    }
    const ToolRun run = draw(path, dir_.path(), elsewhere_ / "out");
    EXPECT_EQ(run.exit_status, test.status);
    // The full text is compared, so one message and nothing else may be printed.
    EXPECT_EQ(run.standard_error, test.message + "\n");
    // Holds even for "broken line", where a good entry comes before the fault: no line may be
    // printed for a record that is refused later on.
    EXPECT_EQ(run.standard_output, "");
  }
}

}  // namespace
}  // namespace halvo::testing
