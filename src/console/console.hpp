#pragma once

#include <initializer_list>
#include <optional>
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

// A program's --help or --version, given as its sole argument: prints the help (its parts in
// order) or the version on standard output and returns the status to end with, 0 when all of it
// was written and 1 when not. Any other command line returns nothing and the program runs.
[[nodiscard]] std::optional<int> answer_information_request(
    int argc, const char* const* argv, std::initializer_list<std::string_view> help,
    std::string_view version);

}  // namespace halvo::console
