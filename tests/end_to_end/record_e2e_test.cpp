// The run record (HALVO_RECORD) through the real binary: its lines for a study that completes and
// for runs that stop, the outputs it names checked against their pixels, a run that is the same
// with and without it, the names its listings pass over, the inputs' size and modification time
// as stat gives them, and the completed line's counts and durations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "alignment/match_mode.hpp"
#include "loading/load_image.hpp"
#include "reference_analysis/adaptive_threshold.hpp"
#include "result_output/aligned_window.hpp"
#include "result_output/score_line.hpp"
#include "support/byte_unescape.hpp"
#include "support/png_fixture.hpp"
#include "support/shifted_study.hpp"
#include "support/stop_check.hpp"
#include "support/tool_run.hpp"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Short names for the fixture's constants. Being constexpr at namespace scope, they can be used in
// the captureless lambdas of the stop cases further down, where a local variable would need a
// capture.
constexpr std::uint8_t white = ShiftedStudy::white;
constexpr std::uint32_t fix_width = ShiftedStudy::fix_width;
constexpr std::uint32_t fix_height = ShiftedStudy::fix_height;

// The record's lines, each checked to end with a line feed.
std::vector<json> read_record(const fs::path& path) {
  // The whole text is checked before it is split, because getline gives the same last line with or
  // without a final line feed. The check is an EXPECT since ASSERT cannot be used in a function
  // that returns a value. A line that is not JSON makes json::parse throw, which fails the test.
  const std::string text = read_file(path);
  EXPECT_TRUE(!text.empty() && text.back() == '\n') << text;
  std::vector<json> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(json::parse(line));
  }
  return lines;
}

// The tests compare this list with ASSERT before they index into the record, so a missing or extra
// line ends the test there instead of shifting every later index. A line without a kind makes at()
// throw.
std::vector<std::string> kinds_of(const std::vector<json>& lines) {
  std::vector<std::string> kinds;
  for (const json& line : lines) {
    kinds.push_back(line.at("kind").get<std::string>());
  }
  return kinds;
}

ToolRun run_recorded(const fs::path& dir, const fs::path& record) {
  return run_tool(dir, {{"HALVO_RECORD=" + record.string()}});
}

// Every file under `dir` (relative path → bytes).
std::map<std::string, std::string> files_under(const fs::path& dir) {
  // The map sorts by relative path, so two folders compare equal whatever order the directory
  // iterator gives. Only regular files are entered: an empty folder, or a folder that stands where
  // an output should go, leaves no trace here.
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    if (item.is_regular_file()) {
      files[fs::relative(item.path(), dir).string()] = read_file(item.path());
    }
  }
  return files;
}

// Runs the study in two copies, with and without a record: the console, the status and every
// file come out the same. Returns the recorded run.
ToolRun expect_same_with_and_without_record(const fs::path& study, const fs::path& record) {
  // Each run gets a fresh copy, so the outputs of the first run cannot be found by the second.
  // Symbolic links are copied as links, since following them would change the study. The record
  // must lie outside `study`, which is deleted and rebuilt below.
  const TempDir plain;
  const TempDir recorded;
  fs::copy(study, plain.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::copy(study, recorded.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const ToolRun without = run_tool(plain.path());
  const ToolRun with = run_recorded(recorded.path(), record);
  EXPECT_EQ(with.standard_output, without.standard_output);
  EXPECT_EQ(with.standard_error, without.standard_error);
  EXPECT_EQ(with.exit_status, without.exit_status);
  // Compared inside EXPECT_TRUE so that a difference does not print the bytes of every image into
  // the test log.
  EXPECT_TRUE(files_under(recorded.path()) == files_under(plain.path()));
  // The caller's folder is replaced by the folder the recorded run worked in. The caller can then
  // look for outputs under its own path, although the record's working_folder names the temporary
  // copy.
  fs::remove_all(study);
  fs::copy(recorded.path(), study, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return with;
}

// The entry line's steps say what the score lines printed, and the accepted step is the first
// off the border.
void expect_steps_match_console(const json& entry, const std::vector<std::string>& score_lines) {
  const json& steps = entry.at("steps");
  // score_lines is indexed by step below, so the sizes must agree first. An ASSERT in this helper
  // leaves only the helper; the calling test goes on.
  ASSERT_EQ(steps.size(), score_lines.size());
  std::optional<std::uint32_t> accepted;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const json& step = steps[i];
    // Steps are numbered from 1 while the array counts from 0. The same number goes into
    // offset_on_border, so an index used here by mistake would judge each offset by the wrong
    // step.
    const auto k = static_cast<std::uint32_t>(i + 1);
    EXPECT_EQ(step.at("step"), k);
    const auto x0 = step.at("x0").get<std::uint32_t>();
    const auto x1 = step.at("x1").get<std::uint32_t>();
    const auto matches = step.at("matches").get<std::uint32_t>();
    const std::string score = step.at("score").get<std::string>();
    // The score is a string in the record, so it is compared as text: it is rebuilt from the
    // step's match count and the reference's size, and a difference in rounding or digits fails
    // too.
    EXPECT_EQ(score, result_output::format_final_score(
                         result_output::final_score(matches, fix_width, fix_height)));
    // The console prints x1 before x0 and ends with a closing parenthesis that has no opening one.
    // Both are part of the expected text.
    EXPECT_EQ(score_lines[i], "final score = " + score + ", x1,x0 = " + std::to_string(x1) + "," +
                                  std::to_string(x0) + ")");
    EXPECT_EQ(step.at("on_border").get<bool>(), geometry::offset_on_border(x0, x1, k));
    // Only the first step off the border is kept; the test on `accepted` stops a later one from
    // replacing it.
    if (!accepted && !geometry::offset_on_border(x0, x1, k)) {
      accepted = k;
    }
  }
  if (accepted) {
    EXPECT_EQ(entry.at("accepted_step"), *accepted);
    // The accepted step is also the last one recorded, because the search ends there. With k = 1
    // accepted, as for a same-size entry, the steps array holds one element.
    EXPECT_EQ(entry.at("accepted_step"), steps.size());
    EXPECT_TRUE(entry.at("reason").is_null());
  } else {
    // Without a step off the border the field is still present but null, and the reason takes its
    // place. Exactly one of accepted_step and reason is set.
    EXPECT_TRUE(entry.at("accepted_step").is_null());
    EXPECT_EQ(entry.at("reason"), "border");
  }
}

// The output named by the entry line shows the entry's pixels moved by the line's shifts inside
// its window and white elsewhere.
void expect_output_matches_line(const fs::path& dir, const json& entry,
                                const std::vector<std::uint8_t>& entry_gray) {
  // This is the entry's own width, the row stride of `entry_gray`. It can differ from the
  // reference's width, which is the stride of the output.
  const auto width = entry.at("width").get<std::uint32_t>();
  // Shifts may be negative, so they and the loop counters are signed 64-bit values; unsigned
  // arithmetic would wrap in `r - row_shift`.
  const auto row_shift = entry.at("row_shift").get<std::int64_t>();
  const auto col_shift = entry.at("col_shift").get<std::int64_t>();
  const json& window = entry.at("window");
  const auto row_begin = window.at("row_begin").get<std::int64_t>();
  const auto row_end = window.at("row_end").get<std::int64_t>();
  const auto col_begin = window.at("col_begin").get<std::int64_t>();
  const auto col_end = window.at("col_end").get<std::int64_t>();
  const auto output =
      loading::load_ihc_image((dir / entry.at("output").get<std::string>()).string());
  // The output always has the reference's size, whatever the entry's size, and the loops below
  // index it by that size.
  ASSERT_TRUE(output.has_value());
  ASSERT_EQ(output->width, fix_width);
  ASSERT_EQ(output->height, fix_height);
  // Differing pixels are counted and checked once, so a shifted image gives one failure instead of
  // one for each pixel.
  std::size_t differing = 0;
  for (std::int64_t r = 0; r < fix_height; ++r) {
    for (std::int64_t c = 0; c < fix_width; ++c) {
      // The window is half open: the end row and end column are already outside. The entry's
      // pixels are indexed only when this holds, since outside the window the subtracted
      // coordinates can fall off the entry.
      const bool inside = r >= row_begin && r < row_end && c >= col_begin && c < col_end;
      // Goes back from an output pixel to its source. With a row shift of 3, a column shift of -2
      // and a width of 40, output pixel (3, 0) comes from entry pixel (0, 2), which is index 0 *
      // 40 + 2 = 2.
      const std::uint8_t expected =
          inside ? entry_gray[static_cast<std::size_t>((r - row_shift) * width + (c - col_shift))]
                 : white;
      differing += output->luma[static_cast<std::size_t>(r * fix_width + c)] != expected;
    }
  }
  EXPECT_EQ(differing, 0U);
}

// The score lines printed for the entry whose path line is `path_line`.
std::vector<std::string> score_lines_after(const std::string& output,
                                           const std::string& path_line) {
  // Reading starts just after the first place where the path line occurs, quotes and line feed
  // included, so `path_line` must be passed with its quotes. An entry printed once per reference
  // would give the lines for the first reference only.
  std::vector<std::string> lines;
  std::istringstream stream(output.substr(output.find(path_line + "\n") + path_line.size() + 1));
  // The first line that is not a score line, such as the next entry's path line, ends the loop.
  for (std::string line; std::getline(stream, line) && line.rfind("final score", 0) == 0;) {
    lines.push_back(line);
  }
  return lines;
}

// Every line after the run line says how many console lines it stands for, and together they are
// the whole standard output, in the record's order: the console text cuts into one block a line.
void expect_console_lines_cover_output(const std::vector<json>& lines, const std::string& output) {
  ASSERT_FALSE(lines.empty());
  // The run line prints nothing and has no such field, so the walk over the printed lines starts
  // at the second record line.
  EXPECT_FALSE(lines[0].contains("console_lines"));
  const std::vector<std::string> printed = split_lines(output);
  // Index of the first printed line not yet claimed by a record line. For a reference, an entry
  // with one step, an entry with seven steps and the completed line it goes 0, 1, 3, 11, 12.
  std::size_t covered = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].dump());
    ASSERT_TRUE(lines[i].contains("console_lines"));
    const auto count = lines[i].at("console_lines").get<std::size_t>();
    const std::string kind = lines[i].at("kind").get<std::string>();
    // A record line may not claim more lines than are left. Kinds without a branch below, such as
    // passed_over and stop, are checked only through this bound and the final sum.
    ASSERT_LE(covered + count, printed.size());
    if (kind == "entry") {
      // The path line, then one score line per step.
      EXPECT_EQ(count, 1 + lines[i].at("steps").size());
      std::string path_line = "\"";
      path_line.append(lines[i].at("path").get<std::string>()).push_back('"');
      EXPECT_EQ(printed[covered], path_line);
    } else if (kind == "reference") {
      EXPECT_EQ(count, 1U);
      EXPECT_EQ(printed[covered],
                "adaptive threshold = " + std::to_string(lines[i].at("threshold").get<int>()));
    } else if (kind == "listing_error") {
      EXPECT_EQ(count, 1U);
      // The message in the record is the whole printed line, with nothing added around it on the
      // console.
      EXPECT_EQ(printed[covered], lines[i].at("message"));
    } else if (kind == "completed") {
      EXPECT_EQ(count, 1U);
      EXPECT_EQ(printed[covered], "Alignment completed!");
    }
    covered += count;
  }
  // Equality also catches the opposite mistake, a printed line that no record line accounts for.
  EXPECT_EQ(covered, printed.size());
}

// The completed line counts the lines of each kind before it; every duration is a number of
// seconds in whole milliseconds, none longer than the whole run's.
void expect_counts_and_durations(const std::vector<json>& lines) {
  ASSERT_FALSE(lines.empty());
  const json& completed = lines.back();
  ASSERT_EQ(completed.at("kind"), "completed");
  // Four of the keys are kinds of line. The fifth, "output", is no kind: it counts the entry lines
  // whose output is not null.
  std::map<std::string, std::uint64_t> counted{{"reference", 0},     {"entry", 0},
                                               {"listing_error", 0}, {"passed_over", 0},
                                               {"output", 0}};
  // Taken from the last line before the loop, since each earlier duration is measured against it.
  // The completed line is then compared with itself, which holds trivially.
  const double run_seconds = completed.at("seconds").get<double>();
  for (const json& line : lines) {
    SCOPED_TRACE(line.dump());
    const std::string kind = line.at("kind").get<std::string>();
    // The lookup keeps kinds that have no total, such as run and completed, from being added to
    // the map by operator[].
    if (counted.count(kind) != 0) {
      ++counted[kind];
    }
    if (kind == "entry" && !line.at("output").is_null()) {
      ++counted["output"];
    }
    if (kind == "reference" || kind == "entry" || kind == "completed") {
      ASSERT_TRUE(line.at("seconds").is_number());
      const double seconds = line.at("seconds").get<double>();
      EXPECT_GE(seconds, 0.0);
      EXPECT_LE(seconds, run_seconds);
      const double milliseconds = seconds * 1000;
      // A decimal such as 0.057 has no exact binary form, so a thousand times it may miss 57 by a
      // tiny rounding error. The tolerance allows for that but not for a fraction of a
      // millisecond.
      EXPECT_NEAR(milliseconds, std::round(milliseconds), 1e-6);
    } else {
      // Kinds that time nothing must leave the field out, not write it as zero or null.
      EXPECT_FALSE(line.contains("seconds"));
    }
  }
  EXPECT_EQ(completed.at("references"), counted["reference"]);
  EXPECT_EQ(completed.at("entries"), counted["entry"]);
  EXPECT_EQ(completed.at("outputs"), counted["output"]);
  EXPECT_EQ(completed.at("listing_errors"), counted["listing_error"]);
  EXPECT_EQ(completed.at("passed_over"), counted["passed_over"]);
}

// An entry line's stem: the output's name without "_new.png" when it has an output, and there
// all the same when it has none.
void expect_stem(const json& entry, const std::string& stem) {
  // The stem is checked on its own first, so that an entry without an output is held to it as
  // well.
  EXPECT_EQ(entry.at("stem"), stem);
  if (!entry.at("output").is_null()) {
    EXPECT_EQ(entry.at("output"), stem + "_new.png");
  }
}

TEST(RecordEndToEnd, StudyThatCompletesRecordsEveryLine) {
  const ShiftedStudy study;
  const TempDir dir;
  const TempDir elsewhere;
  const std::vector<std::uint8_t> fix = study.reference();
  // Cut at a known offset from the reference's own picture, so the shifts the tool has to find are
  // known: 3 rows and -2 columns.
  const std::vector<std::uint8_t> same_size = study.cut(fix_width, fix_height, 3, -2);
  // Larger than the reference on both sides, so the entry's stride differs from the output's.
  const std::vector<std::uint8_t> larger = study.cut(47, 36, -4, 5);
  write_gray_png(dir / "fix_data/ref.png", fix_width, fix_height, fix);
  write_gray_png(dir / "ihc_data/a.png", fix_width, fix_height, same_size);
  write_gray_png(dir / "ihc_data/b.png", 47, 36, larger);
  // No dark pixel: every step's offset is (0, 0), on the border.
  write_gray_png(dir / "ihc_data/c.png", 20, 10, std::vector<std::uint8_t>(200, white));
  const fs::path record = elsewhere / "run.jsonl";
  // From here on `dir` holds the files of the recorded run, so the output checks below can read
  // them there.
  const ToolRun run = expect_same_with_and_without_record(dir.path(), record);
  ASSERT_EQ(run.exit_status, 0);

  const std::vector<json> lines = read_record(record);
  ASSERT_EQ(kinds_of(lines),
            (std::vector<std::string>{"run", "reference", "entry", "entry", "entry", "completed"}));
  // A copy, because the working folder differs from run to run and has to be erased before the
  // line is compared as a whole.
  json run_line = lines[0];
  // The recorded run worked in a copy of the study, a temporary folder of its own.
  EXPECT_EQ(run_line.at("working_folder").get<std::string>().rfind(
                (fs::canonical(fs::temp_directory_path()) / "halvo-test-").string(), 0),
            0U)
      << run_line;
  run_line.erase("working_folder");
  // Comparing the whole object also fails on a field that is added or missing, which checks on
  // single fields would not notice.
  EXPECT_EQ(run_line, json::parse(R"({"kind":"run","version":1,"program":"halvo_alignment",
                                       "program_version":")" HALVO_PROJECT_VERSION R"(",
                                       "size_limit":5000,"output_suffix":"_new.png"})"));
  // Ties the literal above to the loader's constant: if the limit changes, both the literal and
  // this line call for attention.
  EXPECT_EQ(lines[0].at("size_limit"), loading::size_limit);
  expect_console_lines_cover_output(lines, run.standard_output);
  expect_counts_and_durations(lines);
  EXPECT_EQ(lines.back().at("entries"), 3);
  EXPECT_EQ(lines.back().at("outputs"), 2);

  namespace ra = reference_analysis;
  // The expected threshold and ratio are computed from the fixture's pixels with the program's own
  // functions. This checks that the record states the values of the analysis, not that the
  // analysis is right.
  const std::uint8_t threshold =
      ra::find_adaptive_threshold(ra::compute_slope_changes(ra::count_per_threshold(fix)));
  const float dark_ratio = ra::compute_dark_ratio(fix, threshold, fix_width, fix_height);
  // Makes sure the fixture does lead to the dark mode before the record is expected to say "dark".
  ASSERT_EQ(alignment::match_mode_for(dark_ratio), alignment::MatchMode::dark);
  const json& reference = lines[1];
  EXPECT_EQ(reference.at("path"), "fix_data/ref.png");
  EXPECT_EQ(reference.at("width"), fix_width);
  EXPECT_EQ(reference.at("height"), fix_height);
  EXPECT_EQ(reference.at("threshold"), threshold);
  // The JSON number is parsed as a double, which need not equal the float it was written from.
  // Narrowed back to float, the shortest decimal gives the same value again.
  EXPECT_EQ(static_cast<float>(reference.at("dark_ratio").get<double>()), dark_ratio);
  // The float's shortest decimal, as written.
  std::array<char, 64> shortest{};
  *std::to_chars(shortest.data(), shortest.data() + 63, dark_ratio).ptr = '\0';
  // Searched in the raw text, since parsing would hide how the number was spelled. The comma at
  // the end keeps a longer number with the same first digits from matching.
  EXPECT_NE(read_file(record).find(std::string("\"dark_ratio\":") + shortest.data() + ","),
            std::string::npos);
  EXPECT_EQ(reference.at("mode"), "dark");

  const json& a = lines[2];
  EXPECT_EQ(a.at("reference"), "fix_data/ref.png");
  EXPECT_EQ(a.at("path"), "ihc_data/a.png");
  EXPECT_EQ(a.at("width"), fix_width);
  EXPECT_EQ(a.at("height"), fix_height);
  expect_steps_match_console(a, score_lines_after(run.standard_output, "\"ihc_data/a.png\""));
  EXPECT_EQ(a.at("accepted_step"), 1);
  // Same size: placed one to one, so the shift is the cut's.
  EXPECT_EQ(a.at("row_shift"), 3);
  EXPECT_EQ(a.at("col_shift"), -2);
  // The shift of 3 rows leaves rows 0 to 2 white, and the shift of -2 columns ends the picture at
  // 40 - 2 = 38.
  EXPECT_EQ(a.at("window"),
            json::parse(R"({"row_begin":3,"row_end":30,"col_begin":0,"col_end":38})"));
  EXPECT_EQ(a.at("output"), "a_new.png");
  expect_stem(a, "a");
  expect_output_matches_line(dir.path(), a, same_size);

  const json& b = lines[3];
  EXPECT_EQ(b.at("path"), "ihc_data/b.png");
  EXPECT_EQ(b.at("width"), 47);
  EXPECT_EQ(b.at("height"), 36);
  expect_steps_match_console(b, score_lines_after(run.standard_output, "\"ihc_data/b.png\""));
  EXPECT_EQ(b.at("output"), "b_new.png");
  expect_stem(b, "b");
  // No shifts are written out for this entry. They are taken from its line, and the pixels on disk
  // must agree with them at the entry's stride of 47.
  expect_output_matches_line(dir.path(), b, larger);

  const json& c = lines[4];
  EXPECT_EQ(c.at("path"), "ihc_data/c.png");
  EXPECT_EQ(c.at("width"), 20);
  EXPECT_EQ(c.at("height"), 10);
  expect_steps_match_console(c, score_lines_after(run.standard_output, "\"ihc_data/c.png\""));
  // No step is accepted, so nothing ends the search early and all seven steps are recorded.
  EXPECT_EQ(c.at("steps").size(), 7U);
  // The fields must be present and null: at() throws when a key is missing.
  for (const char* field : {"accepted_step", "row_shift", "col_shift", "window", "output"}) {
    EXPECT_TRUE(c.at(field).is_null()) << field;
  }
  EXPECT_EQ(c.at("reason"), "border");
  expect_stem(c, "c");
  EXPECT_FALSE(fs::exists(dir / "c_new.png"));
}

TEST(RecordEndToEnd, ListingErrorIsRecordedAsPrinted) {
  const TempDir dir;
  const TempDir elsewhere;
  // The link's target is its own name in the same folder, so resolving it loops without end and
  // the system refuses to list it.
  fs::create_directory_symlink("fix_data", dir / "fix_data");
  const ToolRun run = run_recorded(dir.path(), elsewhere / "run.jsonl");
  // A folder that cannot be listed does not stop the run: it still completes with status 0, and
  // the message goes to standard output.
  ASSERT_EQ(run.exit_status, 0);
  const std::vector<json> lines = read_record(elsewhere / "run.jsonl");
  ASSERT_EQ(kinds_of(lines), (std::vector<std::string>{"run", "listing_error", "completed"}));
  EXPECT_EQ(lines[1].at("folder"), "fix_data");
  EXPECT_EQ(run.standard_output,
            lines[1].at("message").get<std::string>() + "\nAlignment completed!\n");
  expect_console_lines_cover_output(lines, run.standard_output);
  expect_counts_and_durations(lines);
  EXPECT_EQ(lines.back().at("listing_errors"), 1);
}

TEST(RecordEndToEnd, NamesPassedOverAreRecordedWhereTheListingIsMade) {
  // The study lies in a folder whose name is not UTF-8 either; a copy of it without the names
  // passed over shows that they change nothing of the run.
  const ShiftedStudy study;
  const TempDir base;
  const TempDir clean;
  const TempDir elsewhere;
  // The byte 0xff cannot occur in UTF-8, so the path of the working folder needs escaping in the
  // run line too.
  const std::string folder_name = "st\xffudy";
  const fs::path dir = base / folder_name;
  const std::vector<std::uint8_t> entry = study.cut(fix_width, fix_height, 2, -3);
  // Both folders get the same files with ordinary names. Only `dir` gets the others, so a
  // difference between the two runs can come only from them.
  for (const fs::path& root : {dir, clean.path()}) {
    write_gray_png(root / "fix_data/ref1.png", fix_width, fix_height, study.reference());
    write_gray_png(root / "fix_data/ref2.png", fix_width, fix_height, study.reference());
    write_gray_png(root / "ihc_data/a.png", fix_width, fix_height, entry);
  }
  const std::string fix_name = "r\xfe.png";
  // 0xc3 begins a two-byte character, but the dot after it cannot continue one. The order holds
  // for unsigned bytes, 'b' being 0x62; compared as signed chars, 0xc3 would be negative and come
  // first.
  const std::string ihc_names[] = {"b\xff\\.png", "\xc3.png"};  // in byte order
  // These are readable images of the right size, so nothing but the name can be the reason they
  // are passed over.
  write_gray_png(dir / "fix_data" / fix_name, fix_width, fix_height, study.reference());
  for (const std::string& name : ihc_names) {
    write_gray_png(dir / "ihc_data" / name, fix_width, fix_height, entry);
  }
  const fs::path record = elsewhere / "run.jsonl";
  const ToolRun run = run_recorded(dir, record);
  const ToolRun plain = run_tool(clean.path());
  ASSERT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.standard_output, plain.standard_output);
  EXPECT_EQ(run.standard_error, plain.standard_error);
  EXPECT_EQ(read_file(dir / "a_new.png"), read_file(clean / "a_new.png"));

  const std::vector<json> lines = read_record(record);
  // ihc_data is listed anew for each of the two references, so its two names appear twice, each
  // time before the reference line.
  ASSERT_EQ(kinds_of(lines),
            (std::vector<std::string>{"run", "passed_over", "passed_over", "passed_over",
                                      "reference", "entry", "passed_over", "passed_over",
                                      "reference", "entry", "completed"}));
  // The temporary folder's own path may go through links, so it is made canonical before the name
  // is added. Unescaping must give back the exact bytes.
  EXPECT_EQ(byte_unescape(lines[0].at("working_folder").get<std::string>()),
            (fs::canonical(base.path()) / folder_name).string());
  // The listing of fix_data, then each listing of ihc_data before the reference it serves.
  const std::pair<std::size_t, std::pair<const char*, std::string>> passed_over[] = {
      {1, {"fix_data", fix_name}},     {2, {"ihc_data", ihc_names[0]}},
      {3, {"ihc_data", ihc_names[1]}}, {6, {"ihc_data", ihc_names[0]}},
      {7, {"ihc_data", ihc_names[1]}},
  };
  for (const auto& [index, expected] : passed_over) {
    const json& line = lines[index];
    SCOPED_TRACE(line.dump());
    EXPECT_EQ(line.at("folder"), expected.first);
    EXPECT_EQ(byte_unescape(line.at("name").get<std::string>()), expected.second);
    EXPECT_EQ(line.at("reason"), "not UTF-8");
    EXPECT_EQ(line.at("console_lines"), 0);
  }
  // The backslash in the name is escaped as well, as \x5c. Left as it is, it could not be told
  // from the start of an escape.
  EXPECT_EQ(lines[2].at("name"), "b\\xff\\x5c.png");
  EXPECT_EQ(lines[4].at("path"), "fix_data/ref1.png");
  EXPECT_EQ(lines[8].at("path"), "fix_data/ref2.png");
  expect_console_lines_cover_output(lines, run.standard_output);
  expect_counts_and_durations(lines);
  // One name in fix_data and two names in each of two listings of ihc_data: 1 + 2 * 2 = 5.
  EXPECT_EQ(lines.back().at("passed_over"), 5);
}

TEST(RecordEndToEnd, InputsAreStatedAsTheRunReadThem) {
  const ShiftedStudy study;
  const TempDir dir;
  const TempDir elsewhere;
  write_gray_png(dir / "fix_data/ref.png", fix_width, fix_height, study.reference());
  write_gray_png(dir / "ihc_data/a.png", fix_width, fix_height,
                 study.cut(fix_width, fix_height, 1, 2));
  write_gray_png(dir / "ihc_data/c.png", 20, 10, std::vector<std::uint8_t>(200, white));
  // Modification times with every digit of the nanoseconds, before the epoch among them.
  struct Stamp {
    const char* path;
    timespec time;
    const char* modified;
  };
  // Listed in the order in which the record names the files, since the loop below pairs stamp i
  // with line i + 1. Nanoseconds count forward from the second: -1 s and 999999999 ns is one
  // nanosecond before the epoch. The 5 ns of the second stamp must come out padded to nine digits.
  const Stamp stamps[] = {
      {"fix_data/ref.png", {1797555723, 123456789}, "2026-12-18T01:02:03.123456789Z"},
      {"ihc_data/a.png", {951782400, 5}, "2000-02-29T00:00:00.000000005Z"},
      {"ihc_data/c.png", {-1, 999999999}, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const Stamp& stamp : stamps) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value here.
    const timespec times[2] = {stamp.time, stamp.time};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / stamp.path).c_str(), times, 0), 0) << stamp.path;
  }
  // Runs in the folder itself and not through the helper that compares two copies, because copied
  // files would get new modification times.
  const ToolRun run = run_recorded(dir.path(), elsewhere / "run.jsonl");
  ASSERT_EQ(run.exit_status, 0);
  const std::vector<json> lines = read_record(elsewhere / "run.jsonl");
  ASSERT_EQ(kinds_of(lines),
            (std::vector<std::string>{"run", "reference", "entry", "entry", "completed"}));
  EXPECT_EQ(lines[0].at("working_folder"), fs::canonical(dir.path()).string());
  for (std::size_t i = 0; i < 3; ++i) {
    const json& line = lines[i + 1];
    SCOPED_TRACE(line.dump());
    EXPECT_EQ(line.at("path"), stamps[i].path);
    struct stat status {};
    ASSERT_EQ(::stat((dir / stamps[i].path).c_str(), &status), 0);
    // Confirms that the file system kept the stamp to the nanosecond. On one with coarser times
    // the test fails here, which tells that apart from a wrong record.
    ASSERT_EQ(status.st_mtim.tv_sec, stamps[i].time.tv_sec);
    ASSERT_EQ(status.st_mtim.tv_nsec, stamps[i].time.tv_nsec);
    EXPECT_EQ(line.at("size"), status.st_size);
    EXPECT_EQ(line.at("modified"), stamps[i].modified);
  }
  // The blank entry has no output, yet its size and modification time were checked like the
  // others'.
  EXPECT_TRUE(lines[3].at("output").is_null());
  expect_counts_and_durations(lines);
}

TEST(RecordEndToEnd, StopEndsTheRecordAndNamesWhatItConcerns) {
  const ShiftedStudy study;
  // The first eight bytes are a correct PNG signature, so the file looks like a PNG at its start
  // and fails only when it is decoded.
  const std::string undecodable = std::string("\x89PNG\r\n\x1a\n", 8) + "no chunks follow";
  struct Case {
    const char* name;
    // A plain function pointer, which a lambda converts to only if it captures nothing. That is
    // why the study and the unreadable bytes come in as arguments.
    void (*prepare)(const fs::path&, const ShiftedStudy&, const std::string&);
    std::vector<std::string> kinds;
    std::string site;
    // Without a value the record must hold null: no entry is concerned when it is the reference
    // that cannot be read.
    std::optional<std::string> reference;
    std::optional<std::string> entry;
    std::uint32_t stop_console_lines;  // printed since the line before the stop
  };
  const Case cases[] = {
      {"unreadable reference",
       [](const fs::path& dir, const ShiftedStudy& s, const std::string& bad) {
         // The first reference goes through with its entry, so the stop on the second comes after
         // a finished entry line. Nothing has been printed since then, hence 0 console lines.
         write_gray_png(dir / "fix_data/a.png", fix_width, fix_height, s.reference());
         write_file(dir / "fix_data/b.png", bad);
         write_gray_png(dir / "ihc_data/x.png", fix_width, fix_height, s.cut(40, 30, 1, 1));
       },
       {"run", "reference", "entry", "stop"},
       "src/main:14:37",
       "fix_data/b.png",
       std::nullopt,
       0},
      {"unreadable entry after an output",
       [](const fs::path& dir, const ShiftedStudy& s, const std::string& bad) {
         write_gray_png(dir / "fix_data/ref.png", fix_width, fix_height, s.reference());
         write_gray_png(dir / "ihc_data/a.png", fix_width, fix_height, s.cut(40, 30, 1, 2));
         // The path line of this entry is printed before its file is read, so the stop line
         // accounts for that one line. The entry after it is not reached.
         write_file(dir / "ihc_data/b.png", bad);
         write_gray_png(dir / "ihc_data/c.png", fix_width, fix_height, s.cut(40, 30, 2, 1));
       },
       {"run", "reference", "entry", "stop"},
       "src/main:110:54",
       "fix_data/ref.png",
       "ihc_data/b.png",
       1},
      {"output that cannot be written",
       [](const fs::path& dir, const ShiftedStudy& s, const std::string&) {
         write_gray_png(dir / "fix_data/ref.png", fix_width, fix_height, s.reference());
         write_gray_png(dir / "ihc_data/a.png", fix_width, fix_height, s.cut(40, 30, 1, 2));
         write_gray_png(dir / "ihc_data/b.png", fix_width, fix_height, s.cut(40, 30, -2, 1));
         write_gray_png(dir / "ihc_data/c.png", fix_width, fix_height, s.cut(40, 30, 2, 1));
         // A folder with the output's name makes writing that file fail. By then the entry's path
         // line and one score line are out, hence 2, but no entry line is recorded for it.
         fs::create_directories(dir / "b_new.png");
       },
       {"run", "reference", "entry", "stop"},
       "src/main:400:55",
       "fix_data/ref.png",
       "ihc_data/b.png",
       2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const TempDir dir;
    const TempDir elsewhere;
    test.prepare(dir.path(), study, undecodable);
    const fs::path record = elsewhere / "run.jsonl";
    const ToolRun run = expect_same_with_and_without_record(dir.path(), record);
    EXPECT_EQ(run.exit_status, 101);
    const std::vector<json> lines = read_record(record);
    ASSERT_EQ(kinds_of(lines), test.kinds);
    const json& stop = lines.back();
    // The stop line stands for what was printed since the line before it: the path line of an
    // entry whose read failed, the lines of an entry whose output could not be written.
    expect_console_lines_cover_output(lines, run.standard_output);
    EXPECT_EQ(stop.at("console_lines"), test.stop_console_lines);
    const std::vector<std::string> diagnostic = split_lines(run.standard_error);
    ASSERT_EQ(diagnostic.size(), 3U);
    EXPECT_EQ(stop.at("site"), test.site);
    EXPECT_EQ(diagnostic[0], "thread 'main' stopped at " + test.site + ":");
    EXPECT_EQ(stop.at("message"), diagnostic[1]);
    // Both branches are made into json so that the conditional has one type; an empty optional is
    // compared as null.
    EXPECT_EQ(stop.at("reference"), test.reference ? json(*test.reference) : json(nullptr));
    EXPECT_EQ(stop.at("entry"), test.entry ? json(*test.entry) : json(nullptr));
    // Every output the record names is on the disk, and no other.
    for (const json& line : lines) {
      if (line.at("kind") == "entry") {
        // get<std::string>() throws on null, so a case added above must have an output for every
        // entry line recorded before its stop.
        EXPECT_TRUE(fs::is_regular_file(dir / line.at("output").get<std::string>()));
      }
    }
    // Where the case has an entry of that name, this shows that the run did not go on to it after
    // the stop.
    EXPECT_FALSE(fs::exists(dir / "c_new.png"));
  }
}

TEST(RecordEndToEnd, OneStemTwiceNamesTheSameOutputAndTheLaterStays) {
  const ShiftedStudy study;
  const TempDir dir;
  const TempDir elsewhere;
  const std::vector<std::uint8_t> early = study.cut(fix_width, fix_height, 3, 3);
  const std::vector<std::uint8_t> late = study.cut(fix_width, fix_height, -2, 4);
  write_gray_png(dir / "fix_data/ref.png", fix_width, fix_height, study.reference());
  // 'P' is 0x50 and 'p' is 0x70, so this file is handled first. The two names are separate files
  // only on a file system that tells capitals apart.
  write_gray_png(dir / "ihc_data/a.PNG", fix_width, fix_height, early);  // capitals sort first
  write_gray_png(dir / "ihc_data/a.png", fix_width, fix_height, late);
  const fs::path record = elsewhere / "run.jsonl";
  const ToolRun run = run_recorded(dir.path(), record);
  ASSERT_EQ(run.exit_status, 0);
  const std::vector<json> lines = read_record(record);
  ASSERT_EQ(kinds_of(lines),
            (std::vector<std::string>{"run", "reference", "entry", "entry", "completed"}));
  EXPECT_EQ(lines[2].at("path"), "ihc_data/a.PNG");
  EXPECT_EQ(lines[3].at("path"), "ihc_data/a.png");
  expect_stem(lines[2], "a");
  expect_stem(lines[3], "a");
  EXPECT_EQ(lines[2].at("row_shift"), 3);
  EXPECT_EQ(lines[3].at("row_shift"), -2);
  EXPECT_EQ(lines[3].at("col_shift"), 4);
  // Both lines name a_new.png, but the file can hold only one picture. It must match the later
  // entry's pixels and shifts, so the first line's shifts no longer describe what is on disk.
  expect_output_matches_line(dir.path(), lines[3], late);
}

TEST(RecordEndToEnd, EveryEntryLineStatesItsStemAsTheOutputIsNamed) {
  // The stem is the name up to its last dot, however many dots it has, and is stated for entries
  // without an output too.
  const ShiftedStudy study;
  const TempDir dir;
  const TempDir elsewhere;
  write_gray_png(dir / "fix_data/ref.png", fix_width, fix_height, study.reference());
  write_gray_png(dir / "ihc_data/scan.01.v2.png", fix_width, fix_height,
                 study.cut(fix_width, fix_height, 2, 1));
  // All white and thus without an accepted step: it shows that a dotted stem is stated when there
  // is no output name to take it from.
  write_gray_png(dir / "ihc_data/blank.v1.png", 20, 10, std::vector<std::uint8_t>(200, white));
  write_gray_png(dir / "ihc_data/plain.png", fix_width, fix_height,
                 study.cut(fix_width, fix_height, -1, 3));
  const fs::path record = elsewhere / "run.jsonl";
  const ToolRun run = run_recorded(dir.path(), record);
  ASSERT_EQ(run.exit_status, 0);
  const std::vector<json> lines = read_record(record);
  ASSERT_EQ(kinds_of(lines), (std::vector<std::string>{"run", "reference", "entry", "entry",
                                                       "entry", "completed"}));
  EXPECT_EQ(lines[0].at("output_suffix"), "_new.png");
  // The entries come in name order, not in the order written above: blank, plain, scan.
  expect_stem(lines[2], "blank.v1");
  EXPECT_TRUE(lines[2].at("output").is_null());
  expect_stem(lines[3], "plain");
  EXPECT_TRUE(fs::is_regular_file(dir / "plain_new.png"));
  expect_stem(lines[4], "scan.01.v2");
  EXPECT_TRUE(fs::is_regular_file(dir / "scan.01.v2_new.png"));
  expect_console_lines_cover_output(lines, run.standard_output);
}

TEST(RecordEndToEnd, RecordThatCannotBeWrittenStopsTheRun) {
  const ShiftedStudy study;
  struct Case {
    const char* name;
    std::string record;  // relative to the folder of the case, or absolute
    // Zero stands for no limit; any other value is a number of bytes, to which the length of the
    // working folder's path is added below.
    std::uint64_t file_size_limit;
    std::string system_error;
    bool threshold_printed;
  };
  // The cases fail at different moments: when the file is opened, at a write to a device that
  // takes no data, and at a later write once the limit is reached.
  const Case cases[] = {
      {"missing folder", "missing/run.jsonl", 0, "ENOENT (2): No such file or directory", false},
      {"full disk", "/dev/full", 0, "ENOSPC (28): No space left on device", false},
      // The run line fits, the reference line does not (over the working folder's length).
      {"file size limit", "run.jsonl", 200, "EFBIG (27): File too large", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const TempDir dir;
    const TempDir elsewhere;
    write_gray_png(dir / "fix_data/ref.png", fix_width, fix_height, study.reference());
    write_gray_png(dir / "ihc_data/a.png", fix_width, fix_height, study.cut(40, 30, 1, 2));
    const std::string record =
        test.record.front() == '/' ? test.record : (elsewhere / test.record).string();
    RunOptions options;
    options.environment = {"HALVO_RECORD=" + record};
    // The run line contains the working folder's path, whose length varies from machine to
    // machine. With a path of 30 characters the limit is 230 bytes, so the space left for the rest
    // stays at 200.
    options.rlimit_fsize = test.file_size_limit == 0
                               ? 0
                               : test.file_size_limit + fs::canonical(dir.path()).string().size();
    const ToolRun run = run_tool(dir.path(), options);
    // The threshold is printed before the reference line is written, so it is on the console when
    // that write fails. In the other two cases the run stops before it prints anything.
    EXPECT_EQ(run.standard_output.empty(), !test.threshold_printed) << run.standard_output;
    expect_stop(run, "0:0",
                "failed writing the run record: input/output error: \"" + record +
                    "\": " + test.system_error);
    // The entry could have been placed, so an output here would mean that the run went on without
    // its record.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fix_data", "ihc_data"}));
  }

  // An empty variable names no record.
  const TempDir dir;
  write_gray_png(dir / "fix_data/ref.png", fix_width, fix_height, study.reference());
  const ToolRun run = run_tool(dir.path(), {{"HALVO_RECORD="}});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.standard_error, "");
}

}  // namespace
}  // namespace halvo::testing
