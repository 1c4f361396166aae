// docs/record.md shows one line of each kind the record holds. Each is the line that a real run
// of the page's example study writes, field by field and in the same order, but for the fields
// whose values differ between identical runs (durations, modification times, the working folder),
// whose example values need only have the real values' form. So the page cannot drift from the
// tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/png_fixture.hpp"
#include "support/shifted_study.hpp"
#include "support/tool_run.hpp"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The ```json blocks of the page, one line each (a block may wrap its line).
std::vector<json> page_examples() {
  std::istringstream page(read_file(fs::path(HALVO_DOCS_DIR) / "record.md"));
  std::vector<json> examples;
  std::string block;
  bool inside = false;
  for (std::string line; std::getline(page, line);) {
    if (!inside && line == "```json") {
      inside = true;
      block.clear();
    } else if (inside && line == "```") {
      inside = false;
      examples.push_back(json::parse(block));
    } else if (inside) {
      block += line + "\n";
    }
  }
  EXPECT_FALSE(inside) << "a ```json block is not closed";
  return examples;
}

// The page's example study, run with a record: its lines.
std::vector<json> run_example(const fs::path& study) {
  const TempDir elsewhere;
  const ToolRun run = run_tool(study, {{"HALVO_RECORD=" + (elsewhere / "run.jsonl").string()}});
  std::vector<json> lines;
  std::istringstream text(read_file(elsewhere / "run.jsonl"));
  for (std::string line; std::getline(text, line);) {
    lines.push_back(json::parse(line));
  }
  return lines;
}

// Whether `text` is a UTC time as the record writes it: 2026-12-18T01:02:03.123456789Z.
bool is_utc_time(const std::string& text) {
  const std::string_view form = "dddd-dd-ddTdd:dd:dd.dddddddddZ";
  if (text.size() != form.size()) {
    return false;
  }
  for (std::size_t i = 0; i < form.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (form[i] == 'd' ? !digit : text[i] != form[i]) {
      return false;
    }
  }
  return true;
}

// A value the page shows for a field that differs between identical runs: of the real value's
// form.
void expect_same_form(const std::string& key, const json& shown, const json& real) {
  if (key == "seconds") {
    EXPECT_TRUE(shown.is_number() && real.is_number() && shown.get<double>() >= 0 &&
                real.get<double>() >= 0)
        << shown << " / " << real;
  } else if (key == "modified") {
    EXPECT_TRUE(shown.is_string() && real.is_string() &&
                is_utc_time(shown.get<std::string>()) && is_utc_time(real.get<std::string>()))
        << shown << " / " << real;
  } else {
    EXPECT_TRUE(shown.is_string() && real.is_string() &&
                shown.get<std::string>().rfind('/', 0) == 0 &&
                real.get<std::string>().rfind('/', 0) == 0)
        << shown << " / " << real;
  }
}

// The page's value against the real one: the same keys in the same order, the same values.
void expect_as_shown(const json& shown, const json& real, const std::string& where) {
  SCOPED_TRACE(where);
  if (shown.is_object()) {
    ASSERT_TRUE(real.is_object()) << real;
    std::vector<std::string> shown_keys;
    std::vector<std::string> real_keys;
    for (const auto& [key, value] : shown.items()) {
      shown_keys.push_back(key);
    }
    for (const auto& [key, value] : real.items()) {
      real_keys.push_back(key);
    }
    ASSERT_EQ(shown_keys, real_keys) << "the real value: " << real.dump();
    for (const std::string& key : shown_keys) {
      if (key == "seconds" || key == "modified" || key == "working_folder") {
        expect_same_form(key, shown.at(key), real.at(key));
      } else {
        expect_as_shown(shown.at(key), real.at(key), where + "." + key);
      }
    }
  } else if (shown.is_array()) {
    ASSERT_TRUE(real.is_array()) << real;
    ASSERT_EQ(shown.size(), real.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
      expect_as_shown(shown[i], real[i], where + "[" + std::to_string(i) + "]");
    }
  } else {
    EXPECT_EQ(shown, real);
  }
}

TEST(RecordPage, EveryExampleLineIsTheLineOfARealRun) {
  // The example study: a reference, an entry it places, a name passed over; the same with an
  // entry that cannot be read; a fix_data that links to itself.
  const ShiftedStudy study;
  constexpr std::uint32_t width = ShiftedStudy::fix_width;
  constexpr std::uint32_t height = ShiftedStudy::fix_height;
  const TempDir completes;
  write_gray_png(completes / "fix_data/section_he.png", width, height, study.reference());
  write_gray_png(completes / "ihc_data/section_cd3.png", width, height,
                 study.cut(width, height, 3, -2));
  write_file(completes / "ihc_data/section_\xff.png", "not read");
  const TempDir stops;
  write_gray_png(stops / "fix_data/section_he.png", width, height, study.reference());
  write_file(stops / "ihc_data/section_broken.png", std::string("\x89PNG\r\n\x1a\n", 8));
  const TempDir unlisted;
  fs::create_directory_symlink("fix_data", unlisted / "fix_data");

  std::vector<json> lines;
  std::set<std::string> kinds_written;
  for (const fs::path& study_folder : {completes.path(), stops.path(), unlisted.path()}) {
    for (json& line : run_example(study_folder)) {
      kinds_written.insert(line.at("kind").get<std::string>());
      lines.push_back(std::move(line));
    }
  }
  std::set<std::string> kinds_shown;
  for (const json& example : page_examples()) {
    const std::string kind = example.at("kind").get<std::string>();
    EXPECT_TRUE(kinds_shown.insert(kind).second) << "two examples of " << kind;
    const auto real = std::find_if(lines.begin(), lines.end(),
                                   [&kind](const json& line) { return line.at("kind") == kind; });
    ASSERT_NE(real, lines.end()) << "no real line of kind " << kind;
    expect_as_shown(example, *real, kind);
  }
  // And the page shows every kind the runs wrote.
  EXPECT_EQ(kinds_shown, kinds_written);
}

}  // namespace
}  // namespace halvo::testing
