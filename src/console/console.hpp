#pragma once

#include <string_view>

#include "failure/error.hpp"

namespace halvo::console {

// Makes a write to a closed pipe fail with EPIPE instead of killing the process, so the failure
// reaches the diagnostic like any other.
void ignore_broken_pipe();

// Writes `line` and a line feed to standard output with one system call (or a few, if the system
// accepts only part), so every line reaches the system as soon as it is printed: standard output
// is line-buffered. The error names "standard output" and the operating system's error.
[[nodiscard]] failure::Result<void> print_line(std::string_view line);

}  // namespace halvo::console
