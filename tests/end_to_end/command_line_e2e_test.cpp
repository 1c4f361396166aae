// The command lines of both programs: a sole --help or --version answers on standard output and
// does nothing else; halvo_alignment ignores every other argument and runs as without any.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/png_fixture.hpp"
#include "support/tool_run.hpp"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// Runs the two built programs as child processes and judges them by exit status, both output
// streams and the names left in the working folder. Each test builds its argument lists as a table
// and passes them through with_arguments to run_tool. The alignment cases start in a fresh
// temporary folder filled by write_study, so one run's leftovers cannot affect the next. The
// overlay refusals share one empty folder, which must still be empty at the end.
RunOptions with_arguments(std::vector<std::string> arguments) {
  RunOptions options;
  options.arguments = std::move(arguments);
  return options;
}

// A study whose run prints a threshold line and writes nothing: a uniform reference and an empty
// ihc_data.
void write_study(const fs::path& dir) {
  fs::create_directory(dir / "fix_data");
  fs::create_directory(dir / "ihc_data");
  // The 4 × 3 picture needs exactly 12 bytes. Their value, 100, fixes the threshold line expected
  // below: 100 + 2 = 102.
  write_gray_png(dir / "fix_data" / "reference.png", 4, 3, std::vector<std::uint8_t>(12, 100));
}

TEST(CommandLine, SoleHelpOrVersionAnswersAndDoesNothingElse) {
  struct Case {
    const char* binary;
    const char* program;
    const char* argument;
    // For --help this is only the first line of the answer; for --version it is the whole answer,
    // line feed included.
    std::string expected_start;
  };
  const std::string version = std::string(" ") + HALVO_PROJECT_VERSION + "\n";
  const Case cases[] = {
      {HALVO_BINARY, "halvo_alignment", "--help", "usage: halvo_alignment\n"},
      {HALVO_BINARY, "halvo_alignment", "--version", "halvo_alignment" + version},
      {HALVO_OVERLAY_BINARY, "halvo_overlay", "--help",
       "usage: halvo_overlay REFERENCE ALIGNED OUTPUT.png [--longest-side N]\n"},
      {HALVO_OVERLAY_BINARY, "halvo_overlay", "--version", "halvo_overlay" + version},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.program) + " " + test.argument);
    const TempDir dir;
    // With a study in place, a program that went on to align would print its closing line, which
    // the search below would find.
    write_study(dir.path());
    const ToolRun run = run_tool(dir.path(), with_arguments({test.argument}), test.binary);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.standard_error, "");
    // rfind with position 0 can match only at the very start, so this is a prefix test that leaves
    // the rest of the help text free.
    EXPECT_EQ(run.standard_output.rfind(test.expected_start, 0), 0U) << run.standard_output;
    if (std::string(test.argument) == "--version") {
      EXPECT_EQ(run.standard_output, test.expected_start);
    }
    EXPECT_EQ(run.standard_output.find("Alignment completed!"), std::string::npos);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fix_data", "ihc_data"}));
  }
}

TEST(CommandLine, AlignmentIgnoresEveryOtherArgument) {
  const TempDir plain;
  write_study(plain.path());
  const ToolRun expected = run_tool(plain.path());
  // Pinning the plain run to its literal text keeps the comparisons below meaningful: two runs
  // that failed alike would otherwise count as equal.
  ASSERT_EQ(expected.standard_output, "adaptive threshold = 102\nAlignment completed!\n");
  // Near misses of the two recognised options: one accompanied by a second argument, other
  // capitals, a trailing character, a short form, an empty string.
  const std::vector<std::vector<std::string>> argument_lists = {
      {"--help", "--version"},
      {"--version", "extra"},
      {"-h"},
      {"--HELP"},
      {"--help="},
      {"help"},
      {"-V"},
      {""},
      {"--versions"},
      {"fix_data"},
  };
  for (const auto& arguments : argument_lists) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const TempDir dir;
    write_study(dir.path());
    const ToolRun run = run_tool(dir.path(), with_arguments(arguments));
    EXPECT_EQ(run.standard_output, expected.standard_output);
    EXPECT_EQ(run.standard_error, expected.standard_error);
    EXPECT_EQ(run.exit_status, expected.exit_status);
    EXPECT_EQ(names_in(dir.path()), names_in(plain.path()));
  }
}

TEST(CommandLine, OverlayRefusesIncompleteOrMixedCommandLines) {
  const TempDir dir;
  // The rows cover too few or too many pictures, a zero side, each of --record, --run-dir and
  // --out missing in turn, an empty value, a stray picture, a repeated option and a side that is
  // no number.
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"a.png", "b.png"},
      {"a.png", "b.png", "c.png", "d.png"},
      {"a.png", "b.png", "c.png", "--longest-side", "0"},
      {"--record", "run.jsonl", "--run-dir", "."},
      {"--record", "run.jsonl", "--out", "out"},
      {"--run-dir", ".", "--out", "out"},
      {"--record", "", "--run-dir", ".", "--out", "out"},
      {"--record", "run.jsonl", "--run-dir", ".", "--out", "out", "extra.png"},
      {"--record", "run.jsonl", "--record", "again.jsonl", "--run-dir", ".", "--out", "out"},
      {"--record", "run.jsonl", "--run-dir", ".", "--out", "out", "--thumbnail-side", "x"},
      {"--batch", "list"},
      {"--dimensions", "a.png"},
  };
  for (const std::vector<std::string>& arguments : wrong) {
    std::string shown;
    for (const std::string& argument : arguments) {
      // The quotes keep an empty argument visible in a failure message, as '--record' ''.
      shown += " '" + argument + "'";
    }
    SCOPED_TRACE(shown);
    const ToolRun run = run_tool(dir.path(), with_arguments(arguments), HALVO_OVERLAY_BINARY);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.standard_error.rfind("usage: halvo_overlay", 0), 0U) << run.standard_error;
    EXPECT_EQ(run.standard_output, "");
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace halvo::testing
