#include "loading/ihc_prefetch.hpp"

#include <pthread.h>

#include <optional>

#include "loading/file_stamp.hpp"

namespace halvo::loading {

namespace {

// The stamp of the regular file at `path`; nothing for anything else.
std::optional<FileStamp> regular_file_stamp(const std::string& path) {
  std::optional<FileStamp> stamp = file_stamp(path);
  if (stamp && !stamp->regular()) {
    return std::nullopt;
  }
  return stamp;
}

}  // namespace

struct IhcPrefetch::State {
  std::string path;
  std::function<void()> wait_first;
  pthread_t thread{};
  bool running = false;
  // Written by the second thread only, read after it has been joined.
  std::optional<FileStamp> before;
  std::optional<FileStamp> after;
  std::optional<failure::Result<IhcImage>> early;

  static void* load(void* argument) {
    State& state = *static_cast<State*>(argument);
    if (state.wait_first) {
      state.wait_first();
    }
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

IhcPrefetch::IhcPrefetch(std::string ihc_path, std::function<void()> wait_first)
    : state_(std::make_unique<State>()) {
  state_->path = std::move(ihc_path);
  state_->wait_first = std::move(wait_first);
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
