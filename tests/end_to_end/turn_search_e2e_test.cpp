// halvo_overlay --turn-search through the real binary: a job's lines, the turned entries it
// writes (a right angle turns back to the reference's own pixels), entries it cannot read, the
// assessment that writes nothing, and jobs it refuses.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "image_io/convert.hpp"
#include "image_io/image_reader.hpp"
#include "support/json_lines.hpp"
#include "support/png_fixture.hpp"
#include "support/tool_run.hpp"
#include "turn_search/turn_image.hpp"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets a fixture with its own PNG files, writes a job file beside them, runs the tool on
// that folder and judges it by exit status, the two output streams and the files left behind.
// SetUp prepares the images, job() lists them in a fixed order and search() writes the job and
// runs it. The assertions pick output lines by index, so they rely on one line per entry in job
// order. The unequal sides let a quarter turn show in the reported width.
constexpr std::uint32_t width = 240;
constexpr std::uint32_t height = 180;

// Repeats each gray value for the three channels, so {10, 20} becomes {10, 10, 10, 20, 20, 20}.
std::vector<std::uint8_t> rgb_of_gray(const std::vector<std::uint8_t>& gray) {
  std::vector<std::uint8_t> rgb;
  for (const std::uint8_t value : gray) {
    rgb.insert(rgb.end(), {value, value, value});
  }
  return rgb;
}

class TurnSearchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    reference_rgb_ = rgb_of_gray(tissue_texture(width, height, 7));
    write_rgb_png(dir_ / "reference.png", width, height, reference_rgb_);
    // The reference laid on the glass a quarter turn counter-clockwise.
    const turn_search::RgbImage turned =
        turn_search::turn_image({width, height, reference_rgb_}, {false, 90.0});
    // The size has to come from the turned image, because a quarter turn swaps the sides: 240 by
    // 180 becomes 180 by 240.
    write_rgb_png(dir_ / "quarter.png", turned.width, turned.height, turned.rgb);
    write_rgb_png(dir_ / "as_it_lies.png", width, height, reference_rgb_);
    // One flat value everywhere leaves no texture to match, which is what the no_tissue answer
    // rests on.
    write_rgb_png(dir_ / "blank.png", width, height,
                  std::vector<std::uint8_t>(std::size_t{width} * height * 3, 245));
    // The file exists but does not decode, so it tests a failure of one entry that must not end
    // the run.
    write_file(dir_ / "broken.png", "not a PNG");
  }

  ToolRun search(const json& job) {
    write_file(dir_ / "job.json", job.dump());
    RunOptions options;
    options.arguments = {"--turn-search", "job.json"};
    return run_tool(dir_.path(), options, HALVO_OVERLAY_BINARY);
  }

  // The order of the entries is what lines[0] to lines[3] refer to, so a new entry belongs at the
  // end. The parameter is json rather than a string so that a test can pass null as well as a
  // folder name.
  json job(const json& turned) const {
    return {{"references", {"reference.png"}},
            {"entries",
             {{{"name", "quarter.png"}, {"path", "quarter.png"}},
              {{"name", "as_it_lies.png"}, {"path", "as_it_lies.png"}},
              {{"name", "blank.png"}, {"path", "blank.png"}},
              {{"name", "broken.png"}, {"path", "broken.png"}}}},
            {"turned", turned}};
  }

  TempDir dir_;
  std::vector<std::uint8_t> reference_rgb_;
};

TEST_F(TurnSearchRun, TurnsBackWhatLiesTurnedAndWritesItAtFullResolution) {
  // The folder must exist before the run; a job naming a missing one ends with status 1, as the
  // last test shows.
  fs::create_directory(dir_ / "turned");
  const ToolRun run = search(job("turned"));
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  // The unreadable entry counts as done too, hence 4 of 4.
  EXPECT_NE(run.standard_error.find("turn search: 4 of 4 entries\n"), std::string::npos);
  const std::vector<json> lines = json_lines(run.standard_output);
  ASSERT_EQ(lines.size(), 4U);

  EXPECT_EQ(lines[0].at("version"), 1);
  EXPECT_EQ(lines[0].at("name"), "quarter.png");
  EXPECT_EQ(lines[0].at("evidence"), "taken");
  // The entry was made with a turn of 90, so the answer is the turn that undoes it.
  EXPECT_EQ(lines[0].at("angle"), -90.0);
  EXPECT_EQ(lines[0].at("mirror"), false);
  // The reported width is that of the entry as it lies, 180, not the 240 of the image written for
  // it.
  EXPECT_EQ(lines[0].at("width"), height);
  EXPECT_EQ(lines[0].at("turned"), "turned/000000.png");
  // A right angle is an exact transpose: the turned entry is the reference, pixel for pixel.
  const auto written = image_io::read_image((dir_ / "turned" / "000000.png").string());
  ASSERT_TRUE(written.has_value());
  // The comparison below sees only a flat run of bytes, so the shape needs its own check.
  EXPECT_EQ(written->width, width);
  EXPECT_EQ(image_io::convert_to_rgb(*written), reference_rgb_);

  EXPECT_EQ(lines[1].at("evidence"), "unturned_best");
  EXPECT_EQ(lines[1].at("turned"), nullptr);
  EXPECT_EQ(lines[1].at("angle"), 0.0);
  EXPECT_EQ(lines[2].at("evidence"), "no_tissue");
  EXPECT_EQ(lines[3].at("name"), "broken.png");
  EXPECT_NE(lines[3].at("error").get<std::string>().find("broken.png"), std::string::npos);
  EXPECT_FALSE(lines[3].contains("angle"));
  // Only the entry that was taken leaves a file; the other three add nothing to the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "turned"), fs::directory_iterator{}), 1);
}

TEST_F(TurnSearchRun, EachAnswerStatesTheEntrysStemAsTheAlignmentTakesIt) {
  // The stem of the entry's name (not of its path): up to the last dot, the whole name without
  // one, null for a name that has none; on the lines of entries that cannot be read too.
  const json entries = {{{"name", "scan.01.v2.png"}, {"path", "as_it_lies.png"}},
                        {{"name", "plain"}, {"path", "blank.png"}},
                        {{"name", "broken.tar.png"}, {"path", "broken.png"}},
                        {{"name", ".."}, {"path", "broken.png"}}};
  const ToolRun run =
      search({{"references", {"reference.png"}}, {"entries", entries}, {"turned", nullptr}});
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  const std::vector<json> lines = json_lines(run.standard_output);
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0].at("stem"), "scan.01.v2");
  EXPECT_EQ(lines[1].at("stem"), "plain");
  EXPECT_TRUE(lines[2].contains("error"));
  EXPECT_EQ(lines[2].at("stem"), "broken.tar");
  // The name ".." consists of dots alone and yields null, although cutting at its last dot would
  // leave ".".
  EXPECT_TRUE(lines[3].at("stem").is_null());
  for (const json& line : lines) {
    EXPECT_EQ(line.at("version"), 1);
  }
}

TEST_F(TurnSearchRun, AssessesWithoutWritingAnything) {
  const ToolRun run = search(job(nullptr));
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  const std::vector<json> lines = json_lines(run.standard_output);
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0].at("evidence"), "taken");
  EXPECT_EQ(lines[0].at("angle"), -90.0);
  // Evidence and angle match those of the writing run; only the path of the turned image gives way
  // to null.
  EXPECT_EQ(lines[0].at("turned"), nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "turned"));
}

TEST_F(TurnSearchRun, RefusesJobsItCannotRead) {
  // Pairs a job text with a fragment of the expected message, so the wording around the fragment
  // may change freely.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "the job is not a JSON object"},
      {R"({"references": []})", "the job needs \"references\" and \"entries\" arrays"},
      {R"({"references": [], "entries": [{"name": "a"}]})", "an entry lacks its"},
      {R"({"references": [1], "entries": []})", "a reference is not a path"},
      {R"({"references": [], "entries": [], "turned": 3})", "\"turned\" is neither"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    // Written directly, because search() dumps a json value and could not produce malformed text.
    write_file(dir_ / "job.json", text);
    RunOptions options;
    options.arguments = {"--turn-search", "job.json"};
    const ToolRun run = run_tool(dir_.path(), options, HALVO_OVERLAY_BINARY);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_NE(run.standard_error.find(message), std::string::npos) << run.standard_error;
    // Even the jobs that parse as JSON must be refused before any answer line is printed.
    EXPECT_EQ(run.standard_output, "");
  }
  // A turned entry that cannot be written stops the run with status 1.
  const ToolRun run = search(job("no_such_folder"));
  // Status 1 sets a failure during the work apart from the 2 of a refused job.
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.standard_error.find("no_such_folder"), std::string::npos) << run.standard_error;
}

}  // namespace
}  // namespace halvo::testing
