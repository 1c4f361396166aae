#include "console/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace halvo::console {

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

failure::Result<void> print_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tl::unexpected(failure::io_error("standard output", errno));
    }
    if (written == 0) {
      return tl::unexpected(failure::io_error("standard output", "the write accepted no bytes"));
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace halvo::console
