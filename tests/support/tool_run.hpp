#pragma once

// Helpers for end-to-end tests: a fresh temporary working folder, and running the real binary in
// it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvo::testing {

// Texts of the tool's diagnostics, as the end-to-end tests expect them.
inline constexpr const char* note_line =
    "note: run with HALVO_STACK_TRACE=1 to print a stack trace";
inline constexpr const char* failed_operation =
    "an operation expected to succeed returned an error: ";
inline constexpr const char* size_message =
    "The pipeline supports the image which width and height are less than 5000 pixels!";

// A temporary folder, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& relative) const {
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

struct ToolRun {
  std::string standard_output;
  std::string standard_error;
  int exit_status = -1;  // the exit code, or 128 + signal number when killed by a signal
};

struct RunOptions {
  // Extra environment entries "NAME=value", each in place of an inherited one of the same name;
  // HALVO_STACK_TRACE and HALVO_RECORD are removed unless given here.
  std::vector<std::string> environment;
  // When true, standard output is a pipe whose read end is closed before the tool starts.
  bool close_stdout_pipe = false;
  // When not empty, standard output is this file opened for writing (e.g. "/dev/full") instead
  // of a pipe; ToolRun::standard_output stays empty.
  std::string stdout_path{};
  // Resource limits set in the tool's process before it starts, 0 for none: the largest file it
  // may write (SIGXFSZ is ignored, so a write beyond it fails with EFBIG), and its address space.
  std::uint64_t rlimit_fsize = 0;
  std::uint64_t rlimit_as = 0;
  // When not 0, standard output is a pipe whose read end is closed as soon as this many lines
  // have been read from it: the tool's later lines fail with EPIPE. ToolRun::standard_output
  // holds what was read (those lines, and whatever came with them in the same read).
  std::size_t close_stdout_after_lines = 0;
  // When true, the tool starts with standard output closed.
  bool close_stdout = false;
  // A user id to run the tool as (switching needs root; groups are dropped with it), 0 to keep
  // the test's own.
  unsigned run_as_user = 0;
  // Seconds after which the tool is killed by SIGALRM (exit status 128 + 14), 0 for never.
  unsigned timeout_seconds = 0;
  // When set, standard input is a pipe that gets these bytes and is then closed (else
  // /dev/null); bytes the tool does not read are dropped when it exits.
  std::optional<std::string> stdin_bytes{};
  // When not 0, this signal is sent to the tool stop_after_ms milliseconds after it starts.
  int stop_signal = 0;
  unsigned stop_after_ms = 0;
  // Command-line arguments after the program's name.
  std::vector<std::string> arguments{};
};

// Runs `binary` (default: the built halvo_alignment) with `working_dir` as its working folder.
ToolRun run_tool(const std::filesystem::path& working_dir, const RunOptions& options = {},
                 const std::string& binary = HALVO_BINARY);

// The stderr lines of a stop: first line, message line, note line.
std::vector<std::string> split_lines(const std::string& text);

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
// The names of the entries of `folder`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace halvo::testing
