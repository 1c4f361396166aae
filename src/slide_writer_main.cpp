// halvo_slide_writer: writes a moving slide at full resolution in its reference slide's level-0
// frame, so that a slide viewer shows both side by side. The moving slide's level-0 points are
// mapped by the matrix onto the reference's level-0 points; the output is a tiled (256 x 256)
// pyramidal TIFF with JPEG tiles, of the reference's level-0 size.
//
//   halvo_slide_writer --input SLIDE --output OUT.tif --size WIDTH HEIGHT --matrix A B C D E F
//                      [--pixel-size UM_X UM_Y] [--quality Q] [--progress]
//   halvo_slide_writer --help | --version
//
// The write itself is slide_writer::write_aligned_slide; this file reads the command line, makes
// the temporary file, runs the write in a child process (which starts libvips and prints the
// progress) and turns an error into the one-line diagnostic and the exit status. The parent
// removes the temporary file whatever ends the child: SIGINT, SIGTERM and SIGHUP are forwarded
// to it and then end the parent the same way; a crash is a failure like any other.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <vips/vips.h>

#include "console/console.hpp"
#include "failure/error.hpp"
#include "slide_writer/arguments.hpp"
#include "slide_writer/slide_writer.hpp"

namespace {

namespace slide_writer = halvo::slide_writer;

constexpr int failure_status = 1;
constexpr int usage_status = 2;

constexpr const char* usage_line =
    "usage: halvo_slide_writer --input SLIDE --output OUT.tif --size WIDTH HEIGHT\n"
    "                          --matrix A B C D E F [--pixel-size UM_X UM_Y] [--quality Q]\n"
    "                          [--progress]\n";

constexpr const char* help_text =
    "\n"
    "Writes OUT.tif, the moving slide SLIDE at full resolution in the reference slide's level-0\n"
    "frame: a tiled (256 x 256) pyramidal TIFF with JPEG tiles, its levels as pages, that\n"
    "OpenSlide and slide viewers open beside the reference.\n"
    "\n"
    "The matrix maps a point (x, y) of the moving slide's level 0 to the reference's level 0:\n"
    "x' = A x + B y + C, y' = D x + E y + F, where x is the column, y the row, pixel i covers\n"
    "[i, i + 1) and the origin is level 0's top-left corner. It may turn by any angle, mirror,\n"
    "scale and translate. Output pixel (x', y') takes the moving slide's value at the point the\n"
    "inverse maps it to, and is white where that lies outside the slide; transparent pixels are\n"
    "composited on white. When the matrix only turns by right angles, mirrors or not, at unit\n"
    "scale, the pixels are moved exactly and the translation is rounded to the nearest level-0\n"
    "pixel (at most half a pixel off, and a hundredth more where the turn is a right angle only\n"
    "up to rounding); any other matrix is carried out with bilinear interpolation.\n"
    "\n"
    "  --input SLIDE         the moving slide, read at level 0: any file libvips opens (OpenSlide's\n"
    "                        formats, tiled TIFF, ...), or - for a binary PPM (P6) on standard\n"
    "                        input, read top to bottom\n"
    "  --output OUT.tif      the slide to write; written under a temporary name in its folder and\n"
    "                        renamed into place once complete\n"
    "  --size WIDTH HEIGHT   the output's size: the reference slide's level-0 size\n"
    "  --matrix A B C D E F  moving level-0 point -> reference level-0 point\n"
    "  --pixel-size UM_X UM_Y  microns per pixel, written as the resolution tags (without it the\n"
    "                        tags say 1 pixel per mm, which no reader takes for a microscope's)\n"
    "  --quality Q           JPEG quality of the tiles, 1 to 100 (default 90)\n"
    "  --progress            how far the write is, on standard error, at most every 2 seconds\n"
    "  --help                print this text and exit\n"
    "  --version             print the version and exit\n"
    "\n"
    "The output is RGB, or gray for a one-band slide, and a BigTIFF when its pixels could pass\n"
    "the 4 GiB that a classic TIFF addresses. No level is ever held whole in memory: a stream on\n"
    "standard input that must be read out of order (a turn) is first written as an uncompressed\n"
    "tiled TIFF into a nameless file in OUT.tif's folder (the slide's size in bytes, gone when\n"
    "the program ends).\n"
    "\n"
    "Exit status: 0 written, 1 the slide could not be read or the output written (one line on\n"
    "standard error; nothing is left under OUT.tif nor the temporary name), 2 wrong arguments.\n";

constexpr const char* version_text = "halvo_slide_writer " HALVO_VERSION "\n";

// Seconds between two progress lines.
constexpr auto progress_interval = std::chrono::seconds(2);

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : stop_signals) {
    sigaddset(&set, signal_number);
  }
  return set;
}

// The write itself, in the child process: libvips started, the slide written to `temporary` and
// renamed into place. Its exit status is the program's.
int write_slide(const slide_writer::Arguments& arguments, const std::string& temporary,
                int reason_pipe, const char* program) {
  const sigset_t stops = stop_signal_set();
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  if (VIPS_INIT(program) != 0) {
    std::string reason = vips_error_buffer();
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    std::fprintf(stderr, "halvo_slide_writer: libvips cannot start: %s\n", reason.c_str());
    ::unlink(temporary.c_str());
    return failure_status;
  }
  // One pipeline, computed once: nothing for libvips's operation cache to reuse.
  vips_cache_set_max(0);
  // libvips warns on standard error as a pipeline fails (a tile that could not be computed);
  // the error that follows is the one line this program prints.
  g_log_set_handler(
      "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
      nullptr);
  std::mutex progress_mutex;
  auto last_report = std::chrono::steady_clock::now();
  slide_writer::Observer observer;
  if (arguments.progress) {
    observer.progress = [&](int percent) {
      const std::lock_guard lock(progress_mutex);
      const auto now = std::chrono::steady_clock::now();
      if (now - last_report >= progress_interval) {
        std::fprintf(stderr, "halvo_slide_writer: %d%% written\n", percent);
        last_report = now;
      }
    };
  }
  observer.failing = [reason_pipe](const std::string& reason) {
    // One write of less than a pipe's atomic size: whole in the pipe, or not at all.
    constexpr std::size_t longest = 2048;
    const std::size_t size = std::min(reason.size(), longest);
    [[maybe_unused]] const ssize_t written = ::write(reason_pipe, reason.data(), size);
  };
  const auto written = slide_writer::write_aligned_slide(arguments, temporary, observer);
  if (!written) {
    std::fprintf(stderr, "halvo_slide_writer: %s\n", written.error().debug_form().c_str());
    return failure_status;
  }
  return 0;
}

// Forwards every stop signal the parent gets to the child, on a thread of its own.
void forward_stop_signals(pid_t child, const std::shared_ptr<std::atomic<int>>& received) {
  std::thread([child, received] {
    const sigset_t stops = stop_signal_set();
    for (;;) {
      int signal_number = 0;
      if (sigwait(&stops, &signal_number) != 0) {
        return;
      }
      received->store(signal_number);
      ::kill(child, signal_number);
    }
  }).detach();
}

std::string signal_name(int signal_number) {
  const char* name = sigabbrev_np(signal_number);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal_number);
}

// The parent's side: waits for the child, and when the child did not end by itself removes the
// temporary file it left. A stop signal forwarded to it then ends this process the same way.
// What the child sent down the pipe before it ended.
std::string read_reason(int reason_pipe) {
  std::string reason;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(reason_pipe, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return reason;
    }
    reason.append(buffer, static_cast<std::size_t>(count));
  }
}

int supervise(pid_t child, const std::string& temporary, const std::string& output, int reason_pipe,
              const std::shared_ptr<std::atomic<int>>& received) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      ::unlink(temporary.c_str());
      std::fprintf(stderr, "halvo_slide_writer: the writing process cannot be waited for: %s\n",
                   std::strerror(errno));
      return failure_status;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return 0;
  }
  // The child removes the temporary file on every failure it sees; this is for those it does not
  // live to see.
  ::unlink(temporary.c_str());
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  const int ended_by = WTERMSIG(status);
  if (ended_by == received->load()) {
    std::fprintf(stderr, "halvo_slide_writer: stopped by %s\n", signal_name(ended_by).c_str());
    ::signal(ended_by, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, ended_by);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(ended_by);
    return failure_status;
  }
  // libvips 8.14 crashes on its way out of a pyramid write that failed (a tile that cannot be
  // read, a full disk, a stream that ends early); the child sent the reason before.
  const std::string reason = read_reason(reason_pipe);
  halvo::failure::Error error = halvo::failure::encoding_error(
      "TIFF", (reason.empty() ? std::string("the write failed") : reason) +
                  " (and the writing process ended by " + signal_name(ended_by) + ")");
  error.subject = output;
  std::fprintf(stderr, "halvo_slide_writer: %s\n", error.debug_form().c_str());
  return failure_status;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = halvo::console::answer_information_request(
          argc, argv, {usage_line, help_text}, version_text)) {
    return *status;
  }
  const std::vector<std::string_view> given(argv + 1, argv + argc);
  const auto arguments = slide_writer::parse_arguments(given);
  if (!arguments) {
    std::fprintf(stderr, "halvo_slide_writer: %s (halvo_slide_writer --help tells the usage)\n",
                 arguments.error().c_str());
    return usage_status;
  }
  // The write runs in a child process, so that whatever ends it (a crash in a library, a stop
  // signal) leaves this one to remove the temporary file. The stop signals are blocked from
  // before the file exists: the child unblocks them, this process waits for them on a thread.
  const sigset_t stops = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  const auto temporary = slide_writer::create_temporary(arguments->output);
  if (!temporary) {
    std::fprintf(stderr, "halvo_slide_writer: %s\n", temporary.error().debug_form().c_str());
    return failure_status;
  }
  const pid_t parent = ::getpid();
  int reason_pipe[2];
  if (::pipe2(reason_pipe, O_CLOEXEC) != 0) {
    ::unlink(temporary->c_str());
    std::fprintf(stderr, "halvo_slide_writer: cannot make a pipe: %s\n", std::strerror(errno));
    return failure_status;
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    ::unlink(temporary->c_str());
    std::fprintf(stderr, "halvo_slide_writer: cannot start the writing process: %s\n",
                 std::strerror(errno));
    return failure_status;
  }
  if (child == 0) {
    // Never outlives the parent: a write that goes on after its caller saw the program end
    // would put the output in place behind its back.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
      ::_exit(failure_status);
    }
    ::close(reason_pipe[0]);
    const int status = write_slide(*arguments, *temporary, reason_pipe[1], argv[0]);
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::close(reason_pipe[1]);
  const auto received = std::make_shared<std::atomic<int>>(0);
  forward_stop_signals(child, received);
  const int status = supervise(child, *temporary, arguments->output, reason_pipe[0], received);
  ::close(reason_pipe[0]);
  return status;
}
