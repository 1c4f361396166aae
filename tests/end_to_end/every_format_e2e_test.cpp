// Reference images of every readable format through the real binary: each is read, converted to
// gray and analysed in the expander's byte order.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/format_samples.hpp"
#include "support/tool_run.hpp"

namespace halvo::testing {
namespace {

TEST(EveryFormatEndToEnd, EachReferenceGivesItsThresholdInByteOrder) {
  // A uniform picture of gray g (2 ≤ g ≤ 240) has threshold g + 2; PBM holds only black, and a
  // uniform black picture has threshold 242.
  const TempDir dir;
  std::map<std::string, std::string> threshold_of;  // name → threshold, in byte order of names
  int value = 5;
  const auto add = [&](const std::string& name, const std::string& extension) {
    ASSERT_LE(value, 240);
    const auto gray = static_cast<std::uint8_t>(extension == "pbm" ? 0 : value);
    const std::vector<std::uint8_t> bytes = sample_file(extension, 8, 6, gray);
    write_file(dir / "fix_data" / name, std::string(bytes.begin(), bytes.end()));
    threshold_of[name] = std::to_string(extension == "pbm" ? 242 : value + 2);
    value += 12;
  };
  for (const std::string& extension : sample_extensions()) {
    add("sample." + extension, extension);
  }
  add("X.TIF", "tif");  // capitals sort before small letters
  add("jpeg.JPEG", "jpg");

  std::string expected;
  for (const auto& [name, threshold] : threshold_of) {
    expected += "adaptive threshold = " + threshold + "\n";
  }
  expected += "Alignment completed!\n";
  const ToolRun run = run_tool(dir.path());
  EXPECT_EQ(run.standard_output, expected);
  EXPECT_EQ(run.standard_error, "");
  EXPECT_EQ(run.exit_status, 0);
}

}  // namespace
}  // namespace halvo::testing
