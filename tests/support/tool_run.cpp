/*
 * Runs a program as a child process with chosen streams, environment and limits, and collects its
 * output and exit status; small file and line helpers complete it. run_tool prepares pipes and
 * environment, then forks. The child connects its streams, restricts itself and calls exec. The
 * parent closes its copies of the child's pipe ends, without which its reads would never end, then
 * reads standard output itself while threads handle input, standard error and the optional signal.
 * The threads are joined before the child is reaped.
 */
#include "support/tool_run.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace halvo::testing {

namespace {

// What `fd` gives until its end, or until `line_limit` lines (when not 0) have come.
std::string read_all(int fd, std::size_t line_limit = 0) {
  std::string text;
  char buffer[4096];
  // The limit is tested between reads, so the text may run past it: with a limit of 1, a read that
  // brings "a\nb\n" is returned whole.
  while (line_limit == 0 ||
         static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < line_limit) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; any other error ends the text just as end of file
    // does.
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

std::vector<std::string> child_environment(const RunOptions& options) {
  std::vector<std::string> entries;
  // A name the options give replaces the inherited entry of that name.
  const auto given = [&](const std::string& text) {
    // The name keeps its "=", so that an option "PATH=x" replaces PATH but leaves an inherited
    // PATHS alone.
    const std::string name = text.substr(0, text.find('=') + 1);
    return std::any_of(options.environment.begin(), options.environment.end(),
                       [&](const std::string& entry) { return entry.rfind(name, 0) == 0; });
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (text.rfind("HALVO_STACK_TRACE=", 0) != 0 && text.rfind("HALVO_RECORD=", 0) != 0 &&
        !given(text)) {
      entries.push_back(text);
    }
  }
  entries.insert(entries.end(), options.environment.begin(), options.environment.end());
  return entries;
}

// Limits, user and alarm of the child, between fork and exec: only async-signal-safe calls.
// Returns false on failure.
bool restrict_child(const RunOptions& options) {
  if (options.rlimit_fsize != 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // stays ignored across exec
    // Soft and hard limit are both set, so an unprivileged tool cannot raise the limit again.
    const rlimit limit{options.rlimit_fsize, options.rlimit_fsize};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      return false;
    }
  }
  if (options.rlimit_as != 0) {
    const rlimit limit{options.rlimit_as, options.rlimit_as};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) {
      return false;
    }
  }
  if (options.run_as_user != 0) {
    const auto id = static_cast<uid_t>(options.run_as_user);
    // The user id goes last: once root is given up, changing the groups would be refused.
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
      return false;
    }
  }
  if (options.timeout_seconds != 0) {
    ::alarm(options.timeout_seconds);  // the pending alarm survives exec
  }
  return true;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp writes the real name over the X's, so the pattern must be a writable string, and it
  // holds the folder's path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "halvo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Restore permissions a test may have removed, so the folder can be deleted.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

ToolRun run_tool(const std::filesystem::path& working_dir, const RunOptions& options,
                 const std::string& binary) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the tool; the copies dup2 makes do not
  // inherit the flag. A tool holding the write end of its own input pipe would never see that
  // input end.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  int in_pipe[2] = {-1, -1};
  if (options.stdin_bytes && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Nothing will be read from this pipe. The -1 tells the parent's code below to skip reading.
  if (options.close_stdout_pipe || !options.stdout_path.empty()) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  int stdout_file = -1;
  if (!options.stdout_path.empty()) {
    stdout_file =
        ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (stdout_file < 0) {
      throw std::runtime_error("cannot open " + options.stdout_path);
    }
  }
  std::vector<std::string> environment = child_environment(options);
  // These pointers borrow the strings' storage, so the environment vector must stay unchanged
  // until the fork.
  std::vector<char*> envp;
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  const std::string dir = working_dir.string();

  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::dup2(stdout_file >= 0 ? stdout_file : out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::dup2(options.stdin_bytes ? in_pipe[0] : ::open("/dev/null", O_RDONLY), STDIN_FILENO);
    // The folder is entered after the user switch, hence with that user's rights. _exit leaves out
    // the exit handlers and stream buffers copied from the test process, and 127 is the shell's
    // status for a command that could not be run.
    if (!restrict_child(options) || ::chdir(dir.c_str()) != 0) {
      ::_exit(127);
    }
    if (options.close_stdout) {
      ::close(STDOUT_FILENO);
    }
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& argument : options.arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (stdout_file >= 0) {
    ::close(stdout_file);
  }
  // Input gets its own thread because a pipe holds only so much: writing it all before reading
  // could leave the tool blocked on its output and the test blocked on its input.
  std::thread input_writer;
  if (options.stdin_bytes) {
    ::close(in_pipe[0]);
    input_writer = std::thread([&] {
      // A tool that stops reading closes the pipe: EPIPE ends the writing, and the SIGPIPE that
      // comes with it stays blocked in this thread.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      const std::string& bytes = *options.stdin_bytes;
      // A write may take only part of the bytes, so each round goes on from where the last one
      // ended.
      for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t count = ::write(in_pipe[1], bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
          continue;
        }
        if (count <= 0) {
          break;
        }
        written += static_cast<std::size_t>(count);
      }
      ::close(in_pipe[1]);
    });
  }
  std::thread stopper;
  // The join further down waits out the whole delay, so the run takes at least stop_after_ms even
  // when the tool ends sooner.
  if (options.stop_signal != 0) {
    stopper = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(options.stop_after_ms));
      ::kill(pid, options.stop_signal);  // the child is not reaped before this thread is joined
    });
  }
  ToolRun run;
  // Both outputs are drained at once. Read one after the other, a tool that fills the second pipe
  // would block and never end the first.
  std::thread error_reader([&] { run.standard_error = read_all(err_pipe[0]); });
  // The read end is closed before the joins: after a line limit the tool may still be writing, and
  // would hang on a full pipe that nobody reads.
  if (out_pipe[0] >= 0) {
    run.standard_output = read_all(out_pipe[0], options.close_stdout_after_lines);
    ::close(out_pipe[0]);
  }
  error_reader.join();
  ::close(err_pipe[0]);
  if (input_writer.joinable()) {
    input_writer.join();
  }
  if (stopper.joinable()) {
    stopper.join();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 stays 3, and death by SIGKILL (9) gives 137, which a plain exit with code 137
  // would give too.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  // A final newline adds no entry: "a\nb" and "a\nb\n" both give two lines, while an empty text
  // gives none. Empty lines in between are kept.
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  // One test covers both a file that did not open and a write that failed.
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened gives an empty text, the same as an empty file, with no
  // exception.
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // The iterator's order is unspecified; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace halvo::testing
