// A run killed with SIGKILL at any instant leaves every <stem>_new.png either as it was before the
// run or as the run's complete output, never a partial file; what else it may leave is one hidden
// temporary file per output being written, which no later run removes (the tool removes only files
// it created itself in the same run).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/png_fixture.hpp"
#include "support/tool_run.hpp"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t extent = 420;       // of the texture the images are cut from
constexpr std::uint32_t frame_width = 320;  // of the reference and of every entry
constexpr std::uint32_t frame_height = 240;
constexpr int entry_count = 4;

std::vector<std::uint8_t> window(const std::vector<std::uint8_t>& texture, std::uint32_t top,
                                 std::uint32_t left) {
  std::vector<std::uint8_t> pixels;
  pixels.reserve(std::size_t{frame_width} * frame_height);
  for (std::uint32_t y = top; y < top + frame_height; ++y) {
    for (std::uint32_t x = left; x < left + frame_width; ++x) {
      pixels.push_back(texture[std::size_t{y} * extent + x]);
    }
  }
  return pixels;
}

// "e<i>" followed by `suffix`.
std::string numbered(int i, const char* suffix) {
  std::string name(1, 'e');
  name.append(std::to_string(i));
  name.append(suffix);
  return name;
}

// A reference and entries shifted by a few pixels: each entry is written at the first step. The
// files are made once and copied into each working folder.
void prepare_study(const fs::path& dir) {
  static const TempDir made;
  static const bool ready = [] {
    const std::vector<std::uint8_t> texture = tissue_texture(extent, extent, 5);
    const std::uint32_t top = (extent - frame_height) / 2;
    const std::uint32_t left = (extent - frame_width) / 2;
    fs::create_directories(made / "fix_data");
    fs::create_directories(made / "ihc_data");
    write_gray_png(made / "fix_data/ref.png", frame_width, frame_height,
                   window(texture, top, left));
    for (int i = 0; i < entry_count; ++i) {
      write_gray_png(made / "ihc_data" / numbered(i, ".png"), frame_width, frame_height,
                     window(texture, top + 1 + i, left + 2 * i));
    }
    return true;
  }();
  ASSERT_TRUE(ready);
  fs::copy(made.path(), dir, fs::copy_options::recursive);
}

// Starts the tool in `dir` with its output streams discarded.
pid_t start_tool(const fs::path& dir) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0 ||
        ::chdir(dir.c_str()) != 0) {
      ::_exit(127);
    }
    ::execl(HALVO_BINARY, HALVO_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

int wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::map<std::string, std::string> outputs_in(const fs::path& dir) {
  std::map<std::string, std::string> outputs;
  for (int i = 0; i < entry_count; ++i) {
    const std::string name = numbered(i, "_new.png");
    if (fs::exists(dir / name)) {
      outputs[name] = read_file(dir / name);
    }
  }
  return outputs;
}

// ".<output>.tmp-" and six lower-case letters or digits, for one of the outputs.
bool is_temporary_name(const std::string& name, const std::map<std::string, std::string>& outputs) {
  constexpr std::size_t suffix_letters = 6;
  for (const auto& [output, bytes] : outputs) {
    std::string stem(1, '.');
    stem.append(output).append(".tmp-");
    if (name.size() == stem.size() + suffix_letters && name.starts_with(stem) &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                    [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); })) {
      return true;
    }
  }
  return false;
}

TEST(KilledRunEndToEnd, EveryOutputIsTheEarlierOrTheNewCompleteFile) {
  // An undisturbed run gives the new files and the length of a run.
  const TempDir complete;
  prepare_study(complete.path());
  const Clock::time_point start = Clock::now();
  const int status = wait_for(start_tool(complete.path()));
  const auto run_time = Clock::now() - start;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::map<std::string, std::string> fresh = outputs_in(complete.path());
  ASSERT_EQ(fresh.size(), std::size_t{entry_count});

  // Earlier outputs: complete files of another content (each entry's neighbour's output).
  std::map<std::string, std::string> earlier;
  for (int i = 0; i < entry_count; ++i) {
    earlier[numbered(i, "_new.png")] = fresh.at(numbered((i + 1) % entry_count, "_new.png"));
  }

  std::mt19937 random(20261216);
  std::uniform_int_distribution<long long> instant(
      0, std::chrono::duration_cast<std::chrono::microseconds>(run_time).count());
  constexpr int kills = 20;
  int interrupted = 0;
  for (int k = 0; k < kills; ++k) {
    const TempDir dir;
    prepare_study(dir.path());
    for (const auto& [name, bytes] : earlier) {
      write_file(dir / name, bytes);
    }
    const long long delay = instant(random);
    SCOPED_TRACE("killed after " + std::to_string(delay) + " us");
    const pid_t child = start_tool(dir.path());
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ::kill(child, SIGKILL);
    const int killed = wait_for(child);
    interrupted += WIFSIGNALED(killed) ? 1 : 0;
    for (const auto& [name, bytes] : outputs_in(dir.path())) {
      EXPECT_TRUE(bytes == earlier.at(name) || bytes == fresh.at(name))
          << name << " is neither the earlier nor the new file (" << bytes.size() << " bytes)";
    }
    EXPECT_EQ(outputs_in(dir.path()).size(), std::size_t{entry_count});
    for (const std::string& name : names_in(dir.path())) {
      const bool expected = name == "fix_data" || name == "ihc_data" ||
                            earlier.contains(name) || is_temporary_name(name, earlier);
      EXPECT_TRUE(expected) << "unexpected entry " << name;
    }
  }
  // Most runs are killed mid-way, not after they ended.
  EXPECT_GT(interrupted, kills / 2);
}

}  // namespace
}  // namespace halvo::testing
