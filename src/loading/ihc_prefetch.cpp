#include "loading/ihc_prefetch.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <optional>

namespace halvo::loading {

namespace {

// What identifies the content of a regular file as far as the file system tells: a file replaced
// by rename has another inode, one written in place another change time.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

// The stamp of the regular file at `path` (links followed, as the reader opens it); nothing for
// anything else or a path that cannot be examined.
std::optional<FileStamp> regular_file_stamp(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  return FileStamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

}  // namespace

struct IhcPrefetch::State {
  std::string path;
  pthread_t thread{};
  bool running = false;
  // Written by the second thread only, read after it has been joined.
  std::optional<FileStamp> before;
  std::optional<FileStamp> after;
  std::optional<failure::Result<IhcImage>> early;

  static void* load(void* argument) {
    State& state = *static_cast<State*>(argument);
    state.before = regular_file_stamp(state.path);
    // An allocation that fails here must not end the process ahead of the output of the images
    // before this one: the load is dropped and repeated in turn, where a failure is the run's own.
    try {
      state.early.emplace(load_ihc_image(state.path));
    } catch (...) {
      state.early.reset();
    }
    state.after = regular_file_stamp(state.path);
    return nullptr;
  }

  void join() {
    if (running) {
      ::pthread_join(thread, nullptr);
      running = false;
    }
  }
};

IhcPrefetch::IhcPrefetch(std::string ihc_path) : state_(std::make_unique<State>()) {
  state_->path = std::move(ihc_path);
  if (regular_file_stamp(state_->path)) {
    state_->running = ::pthread_create(&state_->thread, nullptr, &State::load, state_.get()) == 0;
  }
}

IhcPrefetch::~IhcPrefetch() { state_->join(); }

const std::string& IhcPrefetch::path() const { return state_->path; }

failure::Result<IhcImage> IhcPrefetch::take() {
  State& state = *state_;
  state.join();
  const bool usable = state.early && state.early->has_value() && state.before &&
                      state.before == state.after && state.before == regular_file_stamp(state.path);
  if (usable) {
    failure::Result<IhcImage> result = std::move(*state.early);
    state.early.reset();
    return result;
  }
  state.early.reset();  // released before the image is loaded again
  return load_ihc_image(state.path);
}

}  // namespace halvo::loading
