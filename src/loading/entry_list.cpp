/*
 * Hands out listed images one at a time while keeping at most one prefetch, for the next item that
 * has a value.
 */
#include "loading/entry_list.hpp"

#include <algorithm>
#include <utility>

namespace halvo::loading {

EntryList::EntryList(std::vector<ListedItem> items) : items_(std::move(items)) {
  prefetch_after(0);
}

bool EntryList::has_path() const {
  return std::any_of(items_.begin(), items_.end(),
                     [](const auto& item) { return item.has_value(); });
}

failure::Result<IhcImage> EntryList::load(std::size_t index, std::function<void()> wait_first) {
  // A prefetch serves only its own index; any other is loaded here, so the item must have a value.
  auto image =
      prefetch_ && prefetch_index_ == index ? prefetch_->take() : load_ihc_image(*items_[index]);
  prefetch_.reset();
  // After a failed load nothing is prefetched.
  if (image) {
    prefetch_after(index + 1, std::move(wait_first));
  }
  return image;
}

void EntryList::prefetch_after(std::size_t first, std::function<void()> wait_first) {
  // Empty items are skipped: if 1 and 2 are empty, load(0) prefetches 3.
  for (std::size_t index = first; index < items_.size(); ++index) {
    if (items_[index]) {
      prefetch_index_ = index;
      prefetch_.emplace(*items_[index], std::move(wait_first));
      return;
    }
  }
}

}  // namespace halvo::loading
