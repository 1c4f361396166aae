/*
 * Writes to standard output in two ways: print_line goes straight to the file descriptor, while
 * the help and version text goes through stdio and is flushed before the status is decided.
 */
#include "console/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

namespace halvo::console {

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

failure::Result<void> print_line(std::string_view line) {
  // Line and line feed share one buffer so that a single write can carry both.
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0) {
      // A signal interrupted the call before any byte was written, so the same rest is tried
      // again.
      if (errno == EINTR) {
        continue;
      }
      return tl::unexpected(failure::io_error("standard output", errno));
    }
    // Without this exit, a write that makes no progress would repeat forever.
    if (written == 0) {
      return tl::unexpected(failure::io_error("standard output", "the write accepted no bytes"));
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::optional<int> answer_information_request(int argc, const char* const* argv,
                                              std::initializer_list<std::string_view> help,
                                              std::string_view version) {
  if (argc != 2) {
    return std::nullopt;
  }
  const auto write = [](std::string_view part) {
    return std::fwrite(part.data(), 1, part.size(), stdout) == part.size();
  };
  const std::string_view argument(argv[1]);
  bool printed = true;
  if (argument == "--help") {
    for (const std::string_view part : help) {
      // After one failed part, the && skips the remaining ones.
      printed = printed && write(part);
    }
  } else if (argument == "--version") {
    printed = write(version);
  } else {
    return std::nullopt;
  }
  // fwrite may only have filled the buffer, so a full disk or closed pipe can first show up in
  // fflush.
  return printed && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace halvo::console
