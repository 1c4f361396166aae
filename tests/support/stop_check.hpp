#pragma once

// The check of a run that stopped: exit status 101 and the three-line diagnostic on standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tool_run.hpp"

namespace halvo::testing {

enum class MessageMatch { whole, prefix };

// The run stopped at `location` ("LINE:COLUMN") with the message line `message` (or one that
// starts with it, for MessageMatch::prefix), followed by the note line.
inline void expect_stop(const ToolRun& run, const std::string& location, const std::string& message,
                        MessageMatch match = MessageMatch::whole) {
  EXPECT_EQ(run.exit_status, 101);
  const std::vector<std::string> lines = split_lines(run.standard_error);
  ASSERT_EQ(lines.size(), 3U) << run.standard_error;
  EXPECT_EQ(lines[0], "thread 'main' stopped at src/main:" + location + ":");
  if (match == MessageMatch::whole) {
    EXPECT_EQ(lines[1], message);
  } else {
    EXPECT_EQ(lines[1].rfind(message, 0), 0U) << lines[1];
  }
  EXPECT_EQ(lines[2], note_line);
}

}  // namespace halvo::testing
