#pragma once

// Reading the next image to be aligned on a second thread while the main thread works on the
// reference or on the image before it, so that decoding overlaps the search and the output.
//
// The early load is only a guess at what the run will load. Its result is handed over at the
// point where the run loads the image itself, and only if the load succeeded and the file is
// still the one that was read (same device, inode, size, modification and change times before,
// after and at hand-over); otherwise the image is loaded again right there. So the lines, files
// and stops of a run are those of a run that loads each image in its turn: an early failure is
// never reported, and an output written in between (an entry that is a link to an earlier
// entry's output) is read as it is when the entry's turn comes. Only regular files are read
// early: opening anything else may have effects of its own, and is left to the run.
#include <functional>
#include <memory>
#include <string>

#include "loading/load_image.hpp"

namespace halvo::loading {

class IhcPrefetch {
 public:
  // Starts loading `ihc_path` on a second thread; without one (the thread cannot be started, or
  // the path is not a regular file), take() loads it on the calling thread. When `wait_first`
  // is given, the second thread calls it before it reads anything: the run uses it to keep the
  // decoding from overlapping the writing of an output, whose buffers are as large.
  explicit IhcPrefetch(std::string ihc_path, std::function<void()> wait_first = {});
  // Waits for the second thread and drops what it loaded.
  ~IhcPrefetch();
  IhcPrefetch(const IhcPrefetch&) = delete;
  IhcPrefetch& operator=(const IhcPrefetch&) = delete;
  IhcPrefetch(IhcPrefetch&&) = delete;
  IhcPrefetch& operator=(IhcPrefetch&&) = delete;

  [[nodiscard]] const std::string& path() const;

  // What load_ihc_image(path()) gives at this moment: the early result when it is valid, else a
  // load on the calling thread. Call once.
  [[nodiscard]] failure::Result<IhcImage> take();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halvo::loading
