// halvo_slide_writer: writes a moving slide at full resolution in its reference slide's level-0
// frame, so that a slide viewer shows both side by side. The moving slide's level-0 points are
// mapped by the matrix onto the reference's level-0 points; the output is a tiled (256 x 256)
// pyramidal TIFF with JPEG tiles, of the reference's level-0 size.
//
//   halvo_slide_writer --input SLIDE --output OUT.tif --size WIDTH HEIGHT --matrix A B C D E F
//                      [--pixel-size UM_X UM_Y] [--quality Q] [--progress]
//   halvo_slide_writer --help | --version
//
// The write itself is slide_writer::write_aligned_slide; this file reads the command line, starts
// libvips, prints the progress and turns an error into the one-line diagnostic and the exit
// status. SIGINT, SIGTERM and SIGHUP are taken by a thread of their own, which removes the
// temporary file before the signal ends the process.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
    "pixel (at most half a pixel off); any other matrix is carried out with bilinear\n"
    "interpolation.\n"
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
    "standard input that must be read out of order (a turn) is first decoded by libvips into a\n"
    "temporary file under TMPDIR.\n"
    "\n"
    "Exit status: 0 written, 1 the slide could not be read or the output written (one line on\n"
    "standard error; nothing is left under OUT.tif nor the temporary name), 2 wrong arguments.\n";

constexpr const char* version_text = "halvo_slide_writer " HALVO_VERSION "\n";

// Seconds between two progress lines.
constexpr auto progress_interval = std::chrono::seconds(2);

bool print(const char* text) { return std::fputs(text, stdout) >= 0; }

// --help or --version as the sole argument: its text on standard output, nothing else done.
std::optional<int> answer_information_request(int argc, char** argv) {
  if (argc != 2) {
    return std::nullopt;
  }
  const std::string_view argument(argv[1]);
  bool printed = false;
  if (argument == "--help") {
    printed = print(usage_line) && print(help_text);
  } else if (argument == "--version") {
    printed = print(version_text);
  } else {
    return std::nullopt;
  }
  return printed && std::fflush(stdout) == 0 ? 0 : failure_status;
}

// The temporary file, as the write announces it, for the thread that takes the stop signals.
struct PendingFile {
  std::mutex mutex;
  std::string path;
};

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : stop_signals) {
    sigaddset(&set, signal_number);
  }
  return set;
}

// Blocks the stop signals in this thread and every thread started after it (libvips's workers
// too), and waits for them on a thread of its own: the first one removes the temporary file,
// says so, and then ends the process as the signal would have.
void watch_stop_signals(const std::shared_ptr<PendingFile>& pending) {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([pending, set] {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) {
      return;
    }
    {
      const std::lock_guard lock(pending->mutex);
      if (!pending->path.empty()) {
        ::unlink(pending->path.c_str());
      }
      const char* name = sigabbrev_np(signal_number);
      std::fprintf(stderr, "halvo_slide_writer: stopped by SIG%s\n", name != nullptr ? name : "?");
    }
    ::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
  }).detach();
}

int write_slide(const slide_writer::Arguments& arguments,
                const std::shared_ptr<PendingFile>& pending) {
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
  observer.temporary = [&](const std::string& path) {
    const std::lock_guard lock(pending->mutex);
    pending->path = path;
  };
  const auto written = slide_writer::write_aligned_slide(arguments, observer);
  if (!written) {
    std::fprintf(stderr, "halvo_slide_writer: %s\n", written.error().debug_form().c_str());
    return failure_status;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = answer_information_request(argc, argv)) {
    return *status;
  }
  const std::vector<std::string_view> given(argv + 1, argv + argc);
  const auto arguments = slide_writer::parse_arguments(given);
  if (!arguments) {
    std::fprintf(stderr, "halvo_slide_writer: %s (halvo_slide_writer --help tells the usage)\n",
                 arguments.error().c_str());
    return usage_status;
  }
  const auto pending = std::make_shared<PendingFile>();
  watch_stop_signals(pending);
  if (VIPS_INIT(argv[0]) != 0) {
    std::string reason = vips_error_buffer();
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    std::fprintf(stderr, "halvo_slide_writer: libvips cannot start: %s\n", reason.c_str());
    return failure_status;
  }
  // One pipeline, computed once: nothing for libvips's operation cache to reuse.
  vips_cache_set_max(0);
  // libvips warns on standard error as a pipeline fails (a tile that could not be computed);
  // the error that follows is the one line this program prints.
  g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING,
                    [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  const int status = write_slide(*arguments, pending);
  vips_shutdown();
  return status;
}
