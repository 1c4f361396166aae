// The run flow and reference analysis through the real binary: which lines reach standard output
// in which order, and how the run stops.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/png_fixture.hpp"
#include "support/stop_check.hpp"
#include "support/tool_run.hpp"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// A uniform gray reference of value g (2 ≤ g ≤ 240) has threshold g + 2.
void write_uniform(const fs::path& path, std::uint8_t value, std::uint32_t width = 3,
                   std::uint32_t height = 2) {
  // One operand is widened before the multiplication, so the pixel count is computed in
  // std::size_t and cannot wrap at 32 bits.
  write_gray_png(path, width, height,
                 std::vector<std::uint8_t>(std::size_t{width} * height, value));
}

// A missing folder, an empty one and a plain file in its place all count as having no references:
// the run still succeeds and leaves standard error empty.
TEST(RunFlow, WithoutReferencesOnlyTheClosingLine) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; one that
    // captured would not convert.
    void (*prepare)(const fs::path&);
  };
  const Case cases[] = {
      {"no fix_data", [](const fs::path&) {}},
      {"empty fix_data", [](const fs::path& dir) { fs::create_directory(dir / "fix_data"); }},
      {"plain file fix_data", [](const fs::path& dir) { write_file(dir / "fix_data", "x"); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Made anew for each case, so that the fix_data of one case cannot turn up in the next.
    const TempDir dir;
    test.prepare(dir.path());
    const ToolRun run = run_tool(dir.path());
    EXPECT_EQ(run.standard_output, "Alignment completed!\n");
    EXPECT_EQ(run.standard_error, "");
    EXPECT_EQ(run.exit_status, 0);
  }
}

TEST(RunFlow, ListingErrorIsPrintedAndSkipped) {
  const TempDir dir;
  // The link's target is relative and names the link itself, so resolving it never ends and the
  // system answers ELOOP.
  fs::create_directory_symlink("fix_data", dir / "fix_data");
  const ToolRun run = run_tool(dir.path());
  EXPECT_EQ(run.standard_output,
            "listing error: \"fix_data\": ELOOP (40): Too many levels of symbolic links\n"
            "Alignment completed!\n");
  EXPECT_EQ(run.exit_status, 0);
}

// Each file has its own gray value, so a threshold line tells which file it came from. Byte order
// puts '.' (0x2E) before 'B' (0x42), and 'B' before 'a' (0x61) and 'b' (0x62). The files are
// written in another order, so creation order would not pass.
TEST(RunFlow, ReferencesInByteOrderWithDotFiles) {
  const TempDir dir;
  write_uniform(dir / "fix_data/b.png", 100);
  write_uniform(dir / "fix_data/a.png", 50);
  write_uniform(dir / "fix_data/B.png", 10);
  write_uniform(dir / "fix_data/.a.png", 200);
  const ToolRun run = run_tool(dir.path());
  EXPECT_EQ(run.standard_output,
            "adaptive threshold = 202\n"  // .a.png
            "adaptive threshold = 12\n"   // B.png
            "adaptive threshold = 52\n"   // a.png
            "adaptive threshold = 102\n"  // b.png
            "Alignment completed!\n");
  EXPECT_EQ(run.exit_status, 0);
}

TEST(RunFlow, ThresholdsOfTheHistogramRule) {
  // 10, 9, …, 4, 4 pixels of 50 … 57 and 40 of 200 give 57; only-uninfluential levels give 242.
  std::vector<std::uint8_t> window_six;
  // These counts add up to 53; with the 40 pixels of 200 added below they make the 93 pixels of
  // the one-row image, so a changed count needs a changed width too.
  const int counts[] = {10, 9, 8, 7, 6, 5, 4, 4};
  for (int level = 0; level < 8; ++level) {
    window_six.insert(window_six.end(), static_cast<std::size_t>(counts[level]),
                      static_cast<std::uint8_t>(50 + level));
  }
  window_six.insert(window_six.end(), 40, 200);
  const TempDir dir;
  write_gray_png(dir / "fix_data/1.png", 93, 1, window_six);
  // All four levels lie outside the 2 to 240 range, two on either side.
  write_gray_png(dir / "fix_data/2.png", 4, 1, {0, 1, 243, 255});
  const ToolRun run = run_tool(dir.path());
  EXPECT_EQ(run.standard_output,
            "adaptive threshold = 57\nadaptive threshold = 242\nAlignment completed!\n");
}

TEST(RunFlow, UnreadableReferenceStopsWhenItsTurnComes) {
  const TempDir dir;
  write_uniform(dir / "fix_data/b.png", 100);
  write_file(dir / "fix_data/a.txt", "notes");
  // a.txt sorts before b.png, so the run stops before any threshold is printed.
  const ToolRun early = run_tool(dir.path());
  EXPECT_EQ(early.standard_output, "");
  expect_stop(early, "14:37",
              std::string(failed_operation) + "unsupported image format: \"fix_data/a.txt\"");

  // Under its new name the same file sorts after b.png, whose threshold must now appear before the
  // stop: references are loaded one by one, not all checked up front.
  fs::rename(dir / "fix_data/a.txt", dir / "fix_data/c.txt");
  const ToolRun late = run_tool(dir.path());
  EXPECT_EQ(late.standard_output, "adaptive threshold = 102\n");
  expect_stop(late, "14:37",
              std::string(failed_operation) + "unsupported image format: \"fix_data/c.txt\"");
}

TEST(RunFlow, EveryReaderErrorStopsAtTheReferenceLoad) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path&);
    // Only the beginning of the expected message: the PNG case ends at the colon, since what the
    // decoder adds after it is left open.
    std::string message;
  };
  const Case cases[] = {
      {"dangling link", [](const fs::path& fix) { fs::create_symlink("gone.png", fix / "a.png"); },
       R"(input/output error: "fix_data/a.png": ENOENT (2): No such file or directory)"},
      {"folder", [](const fs::path& fix) { fs::create_directory(fix / "a.png"); },
       R"(input/output error: "fix_data/a.png": EISDIR (21): Is a directory)"},
      {"avif", [](const fs::path& fix) { write_file(fix / "a.avif", "x"); },
       R"(unsupported image format (AVIF): "fix_data/a.avif")"},
      {"no extension", [](const fs::path& fix) { write_file(fix / "README", "x"); },
       R"(unsupported image format: "fix_data/README")"},
      {"not a PNG", [](const fs::path& fix) { write_file(fix / "a.png", "GIF89a"); },
       R"(decoding error (PNG): "fix_data/a.png": )"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const TempDir dir;
    // Made here because these cases put something inside the folder, whereas in the first test the
    // folder's own absence is a case.
    fs::create_directory(dir / "fix_data");
    test.prepare(dir / "fix_data");
    const ToolRun run = run_tool(dir.path());
    EXPECT_EQ(run.standard_output, "");
    EXPECT_EQ(run.exit_status, 101);
    const std::vector<std::string> lines = split_lines(run.standard_error);
    // Fatal on a mismatch, because the lines are indexed right after.
    ASSERT_EQ(lines.size(), 3U) << run.standard_error;
    EXPECT_EQ(lines[0], "thread 'main' stopped at src/main:14:37:");
    // rfind with position 0 can match only at the start, so a result of 0 means that the line
    // begins with the text.
    EXPECT_EQ(lines[1].rfind(failed_operation + test.message, 0), 0U) << lines[1];
  }
}

// The limit is exclusive and holds for each side by itself: 4999 passes and 5000 stops, though the
// other side is 1 and the image has few pixels.
TEST(RunFlow, SizeLimitIsFiveThousandPixels) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    bool passes;
  };
  const Case cases[] = {{4999, 1, true}, {1, 4999, true}, {5000, 1, false}, {1, 5000, false}};
  for (const Case& test : cases) {
    SCOPED_TRACE(std::to_string(test.width) + " x " + std::to_string(test.height));
    const TempDir dir;
    // A small reference that sorts first: its line in the output shows that the stop comes from
    // b.png and only at its turn.
    write_uniform(dir / "fix_data/a.png", 100);
    write_uniform(dir / "fix_data/b.png", 100, test.width, test.height);
    const ToolRun run = run_tool(dir.path());
    if (test.passes) {
      EXPECT_EQ(run.standard_output,
                "adaptive threshold = 102\nadaptive threshold = 102\nAlignment completed!\n");
      EXPECT_EQ(run.exit_status, 0);
    } else {
      EXPECT_EQ(run.standard_output, "adaptive threshold = 102\n");
      expect_stop(run, "19:48", size_message);
    }
  }
}

// Both sides at their largest at once, 24,990,001 pixels, where the test above stretches one side
// at a time.
TEST(RunFlow, LargestReferenceIsAnalysed) {
  const TempDir dir;
  std::vector<std::uint8_t> plane(std::size_t{4999} * 4999, 100);
  write_gray_png(dir / "fix_data/large.png", 4999, 4999, plane);
  const ToolRun run = run_tool(dir.path());
  EXPECT_EQ(run.standard_output, "adaptive threshold = 102\nAlignment completed!\n");
}

TEST(RunFlow, StackTraceReplacesTheNoteUnlessSwitchedOff) {
  const TempDir dir;
  write_file(dir / "fix_data/a.txt", "x");
  const ToolRun traced = run_tool(dir.path(), {{"HALVO_STACK_TRACE=1"}});
  const std::vector<std::string> lines = split_lines(traced.standard_error);
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(lines[0], "thread 'main' stopped at src/main:14:37:");
  EXPECT_EQ(lines[2], "stack backtrace:");
  EXPECT_EQ(traced.exit_status, 101);

  const ToolRun off = run_tool(dir.path(), {{"HALVO_STACK_TRACE=0"}});
  // The variable is set here too, so its value decides and not its mere presence. at() throws when
  // there are fewer than three lines, which fails the test instead of reading past the end.
  EXPECT_EQ(split_lines(off.standard_error).at(2), note_line);
}

// The stop's position depends on which line is printed first: without references that is the
// closing line (424:5), with one it is the threshold line (24:5).
TEST(RunFlow, ClosedStandardOutputStopsTheRun) {
  const TempDir dir;
  const ToolRun empty = run_tool(dir.path(), {{}, true});
  expect_stop(empty, "424:5",
              "failed printing to stdout: input/output error: \"standard output\": EPIPE (32): "
              "Broken pipe");

  write_uniform(dir / "fix_data/a.png", 100);
  const ToolRun with_reference = run_tool(dir.path(), {{}, true});
  expect_stop(with_reference, "24:5",
              "failed printing to stdout: input/output error: \"standard output\": EPIPE (32): "
              "Broken pipe");
}

}  // namespace
}  // namespace halvo::testing
