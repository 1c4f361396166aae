// The write of one entry's output behind the search of the next (PendingOutput) and the early
// load of the next entry (EntryList), on real files: the entry after an output is read only once
// that output is in place, a failed write is told with its own entry, and a run that stops while
// a write and a load are under way ends without waiting forever.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "failure/error.hpp"
#include "loading/entry_list.hpp"
#include "loading/pending_output.hpp"
#include "support/png_fixture.hpp"
#include "support/tool_run.hpp"

namespace halvo::loading {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Long enough that a load not held back by the write would overtake it.
constexpr auto write_time = 150ms;

std::vector<std::uint8_t> gray_pixels(std::uint32_t width, std::uint32_t height, int seed) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = static_cast<std::uint8_t>((i * 7 + static_cast<std::size_t>(seed) * 31) % 256);
  }
  return pixels;
}

// The events of a test, from whichever thread, in the order they happened.
class EventLog {
 public:
  void add(const std::string& event) {
    const std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<std::string> events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Runs `work` on a thread of its own and fails the test run at once if it has not ended within
// the limit: a deadlock shows as a failure, not as a test that never ends.
template <class Work>
void within_time_limit(Work work) {
  auto done = std::async(std::launch::async, std::move(work));
  if (done.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "did not end: deadlock";
    std::_Exit(1);
  }
  done.get();
}

class WriteBehind : public ::testing::Test {
 protected:
  // An image of `seed`'s pixels at `name` under the folder.
  std::vector<std::uint8_t> image(const std::string& name, int seed) {
    auto pixels = gray_pixels(width_, height_, seed);
    testing::write_gray_png(dir_ / name, width_, height_, pixels);
    return pixels;
  }

  // A write that takes its time, then puts an image of `seed`'s pixels in place at `name` by
  // renaming it there, as outputs are written.
  OutputWrite slow_write(const std::string& name, int seed, EventLog& log) {
    return [this, name, seed, &log]() -> failure::Result<void> {
      std::this_thread::sleep_for(write_time);
      image(name + ".part", seed);
      fs::rename(dir_ / (name + ".part"), dir_ / name);
      log.add("output " + name + " in place");
      return {};
    };
  }

  ListedItem path(const std::string& name) const { return (dir_ / name).string(); }

  const TempDir dir_;
  const std::uint32_t width_ = 6;
  const std::uint32_t height_ = 4;
};

TEST_F(WriteBehind, EachPathIsLoadedInTurnPastTheListingsErrorItems) {
  const auto a = image("a.png", 1);
  const auto b = image("b.png", 2);
  const auto c = image("c.png", 3);
  EntryList entries({failure::Result<std::string>(tl::unexpected(failure::listing_error("x", 13))),
                     path("a.png"), path("b.png"),
                     failure::Result<std::string>(tl::unexpected(failure::listing_error("y", 2))),
                     path("missing.png"), path("c.png")});
  ASSERT_TRUE(entries.has_path());
  // In order, one path after the other; the load after a failed one is made afresh.
  const auto loaded_a = entries.load(1, {});
  ASSERT_TRUE(loaded_a.has_value());
  EXPECT_EQ(loaded_a->luma, a);
  EXPECT_EQ(loaded_a->rgb.size(), a.size() * 3);
  const auto loaded_b = entries.load(2, {});
  ASSERT_TRUE(loaded_b.has_value());
  EXPECT_EQ(loaded_b->luma, b);
  const auto missing = entries.load(4, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, failure::ErrorKind::io);
  const auto loaded_c = entries.load(5, {});
  ASSERT_TRUE(loaded_c.has_value());
  EXPECT_EQ(loaded_c->luma, c);

  EXPECT_FALSE(
      EntryList({failure::Result<std::string>(tl::unexpected(failure::listing_error("x", 13)))})
          .has_path());
}

TEST_F(WriteBehind, TheEntryAfterNextIsReadOnceTheOutputWriteIsOver) {
  // While a's output is written, x (loaded early) is searched, and the entry after it, b, starts
  // decoding only once the write is over, whatever its outcome. b is a link to a's output, whose
  // earlier version is on the disk: it must be read as the write left it. (The entry right after
  // an output was loaded before the write began; the run checks its file again once the write
  // is over.)
  image("a.png", 1);
  image("x.png", 2);
  fs::create_symlink(dir_ / "a_new.png", dir_ / "b.png");
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing write" : "write");
    image("a_new.png", 3);
    EventLog log;
    within_time_limit([&] {
      EntryList entries({path("a.png"), path("x.png"), path("b.png")});
      ASSERT_TRUE(entries.load(0, {}).has_value());
      OutputWrite write = slow_write("a_new.png", 4, log);
      if (fails) {
        write = [&log]() -> failure::Result<void> {
          std::this_thread::sleep_for(write_time);
          log.add("write failed");
          return tl::unexpected(failure::io_error("a_new.png", 28));
        };
      }
      PendingOutput<std::string> pending(std::move(write), "a.png");
      ASSERT_TRUE(entries.load(1, pending.waiter()).has_value());
      const auto b = entries.load(2, {});
      log.add("b loaded");
      EXPECT_EQ(pending.wait().has_value(), !fails);
      ASSERT_TRUE(b.has_value());
      EXPECT_EQ(b->luma, gray_pixels(width_, height_, fails ? 3 : 4));
    });
    EXPECT_EQ(log.events(), (std::vector<std::string>{
                                fails ? "write failed" : "output a_new.png in place", "b loaded"}));
  }
}

TEST_F(WriteBehind, AFailedWriteIsToldWithItsOwnEntryAndError) {
  // Two outputs one after the other, the first failing: its wait gives its own error with its own
  // entry, and the next output, written all the same, succeeds with its entry.
  EventLog log;
  PendingOutput<std::string> first(
      [] { return failure::Result<void>(tl::unexpected(failure::io_error("a_new.png", 21))); },
      "ihc_data/a.png");
  PendingOutput<std::string> second(slow_write("b_new.png", 4, log), "ihc_data/b.png");
  const failure::Result<void> first_written = first.wait();
  ASSERT_FALSE(first_written.has_value());
  EXPECT_EQ(first_written.error().debug_form(), failure::io_error("a_new.png", 21).debug_form());
  EXPECT_EQ(first.note(), "ihc_data/a.png");
  EXPECT_TRUE(second.wait().has_value());
  EXPECT_EQ(second.note(), "ihc_data/b.png");
  EXPECT_TRUE(fs::exists(dir_ / "b_new.png"));
}

TEST_F(WriteBehind, ARunThatStopsEarlyEndsWithoutDeadlock) {
  // The run stops while an output is being written and the next entry's load waits for it: the
  // list and the pending output are dropped in either order, and neither waits forever. The
  // write still completes whole.
  image("a.png", 1);
  image("b.png", 2);
  image("c.png", 3);
  for (const bool list_first : {false, true}) {
    SCOPED_TRACE(list_first ? "list dropped first" : "output dropped first");
    fs::remove(dir_ / "a_new.png");
    EventLog log;
    within_time_limit([&] {
      auto entries = std::make_unique<EntryList>(
          std::vector<ListedItem>{path("a.png"), path("b.png"), path("c.png")});
      ASSERT_TRUE(entries->load(0, {}).has_value());
      auto pending =
          std::make_unique<PendingOutput<std::string>>(slow_write("a_new.png", 5, log), "a.png");
      ASSERT_TRUE(entries->load(1, pending->waiter()).has_value());
      if (list_first) {
        entries.reset();
        pending.reset();
      } else {
        pending.reset();
        entries.reset();
      }
    });
    EXPECT_EQ(log.events(), (std::vector<std::string>{"output a_new.png in place"}));
    EXPECT_TRUE(fs::exists(dir_ / "a_new.png"));
  }
}

}  // namespace
}  // namespace halvo::loading
