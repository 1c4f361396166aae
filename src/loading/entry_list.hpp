#pragma once

// The items of one expansion of "./ihc_data/*" and the early load of the next image to be aligned
// among them (loading/ihc_prefetch.hpp): while one image is searched, the next is decoded on a
// second thread.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "failure/error.hpp"
#include "loading/ihc_prefetch.hpp"
#include "loading/load_image.hpp"

namespace halvo::loading {

// An item of a listing (file_pattern's expansion): a path, or the error printed in its place.
using ListedItem = failure::Result<std::string>;

class EntryList {
 public:
  // Starts loading the first path item.
  explicit EntryList(std::vector<ListedItem> items);

  [[nodiscard]] const std::vector<ListedItem>& items() const { return items_; }

  // Whether any item is a path.
  [[nodiscard]] bool has_path() const;

  // The image of the path item at `index`, as load_ihc_image gives it now; then, if it loaded,
  // the next path item starts loading once `wait_first` (if any) returns.
  [[nodiscard]] failure::Result<IhcImage> load(std::size_t index, std::function<void()> wait_first);

 private:
  void prefetch_after(std::size_t first, std::function<void()> wait_first = {});

  std::vector<ListedItem> items_;
  std::optional<IhcPrefetch> prefetch_;
  std::size_t prefetch_index_ = 0;
};

}  // namespace halvo::loading
