#pragma once

// An entry's output being written on a second thread while the run goes on with the next entry,
// and what the run tells about the entry once the output is in place (`Note`: the entry's record
// line). Without a second thread the output is written when waited for. The write is one call
// (crop, encoding, file replacement), so it stays whole whichever thread makes it.
#include <functional>
#include <future>
#include <utility>

#include "failure/error.hpp"

namespace halvo::loading {

using OutputWrite = std::function<failure::Result<void>()>;

// Starts `write` on a second thread, or, when no thread can be started, defers it to the first
// wait.
[[nodiscard]] std::shared_future<failure::Result<void>> start_output_write(OutputWrite write);

template <class Note>
class PendingOutput {
 public:
  PendingOutput(OutputWrite write, Note note)
      : result_(start_output_write(std::move(write))), note_(std::move(note)) {}

  // Waits until the file is in place or the write has failed, and gives the write's outcome.
  [[nodiscard]] failure::Result<void> wait() const { return result_.get(); }

  // What the run tells about this output's entry once the file is in place.
  [[nodiscard]] const Note& note() const { return note_; }

  // A call that waits until the write is over, whatever its outcome, for another thread: the
  // decoding of the entry after next waits with it.
  [[nodiscard]] std::function<void()> waiter() const {
    return [result = result_] { result.wait(); };
  }

 private:
  std::shared_future<failure::Result<void>> result_;
  Note note_;
};

}  // namespace halvo::loading
