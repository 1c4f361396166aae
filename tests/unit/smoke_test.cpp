/*
 * Runs the tool in an empty temporary folder and expects just the completion line and exit status
 * 0.
 */
#include <gtest/gtest.h>

#include "support/png_fixture.hpp"
#include "support/tool_run.hpp"

namespace halvo::testing {
namespace {

TEST(ToolRun, EmptyWorkingFolderCompletes) {
  const TempDir dir;
  const ToolRun run = run_tool(dir.path());
  EXPECT_EQ(run.standard_output, "Alignment completed!\n");
  EXPECT_EQ(run.exit_status, 0);
}

}  // namespace
}  // namespace halvo::testing
