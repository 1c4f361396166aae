#include "memory/page_recycler.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace halvo::memory {

namespace {

constexpr std::size_t alignment = PageRecycler::block_alignment;

bool is_aligned(const void* pointer) {
  return (reinterpret_cast<std::uintptr_t>(pointer) & (alignment - 1)) == 0;
}

// A fresh anonymous mapping of `size` bytes (a multiple of the alignment) starting on an aligned
// address: one alignment more is mapped and the unaligned ends are unmapped again.
std::byte* map_aligned(std::size_t size) {
  void* mapped =
      ::mmap(nullptr, size + alignment, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    return nullptr;
  }
  auto* start = static_cast<std::byte*>(mapped);
  const std::size_t lead =
      (alignment - (reinterpret_cast<std::uintptr_t>(start) & (alignment - 1))) & (alignment - 1);
  if (lead != 0) {
    ::munmap(start, lead);
  }
  ::munmap(start + lead + size, alignment - lead);
  ::madvise(start + lead, size, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
  return start + lead;
}

// Moves the pages of [from, from + size) to [to, to + size), replacing what is mapped there.
// Returns the bytes moved from the front: all of them, or fewer when the range spans mappings
// that cannot move as one and a unit of the alignment fails on its own.
std::size_t move_pages(std::byte* from, std::byte* to, std::size_t size) {
  const int flags = MREMAP_MAYMOVE | MREMAP_FIXED;
  if (::mremap(from, size, size, flags, to) != MAP_FAILED) {
    return size;
  }
  std::size_t moved = 0;
  while (moved < size &&
         ::mremap(from + moved, alignment, alignment, flags, to + moved) != MAP_FAILED) {
    moved += alignment;
  }
  return moved;
}

}  // namespace

void* PageRecycler::take(std::size_t size) noexcept {
  if (size == 0 || size > SIZE_MAX - 2 * alignment) {
    return nullptr;
  }
  const std::size_t rounded = (size + alignment - 1) & ~(alignment - 1);
  const std::lock_guard lock(mutex_);
  if (live_count_ == max_blocks) {
    return nullptr;
  }
  auto* block = static_cast<std::byte*>(take_spare(rounded));
  if (block == nullptr) {
    block = map_aligned(rounded);
    if (block == nullptr) {
      return nullptr;
    }
    (void)move_spare_into(block, rounded);
  }
  live_[live_count_++] = {block, rounded};
  return block;
}

bool PageRecycler::give_back(void* block) noexcept {
  if (block == nullptr || !is_aligned(block)) {
    return false;
  }
  const std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < live_count_; ++i) {
    if (live_[i].start == block) {
      const Range range = live_[i];
      live_[i] = live_[--live_count_];
      add_spare(range);
      return true;
    }
  }
  return false;
}

std::size_t PageRecycler::spare_bytes() noexcept {
  const std::lock_guard lock(mutex_);
  return spare_bytes_;
}

// The smallest spare block of at least `size` bytes, split when larger; null when none is.
void* PageRecycler::take_spare(std::size_t size) noexcept {
  std::size_t best = spare_count_;
  for (std::size_t i = 0; i < spare_count_; ++i) {
    if (spare_[i].size >= size && (best == spare_count_ || spare_[i].size < spare_[best].size)) {
      best = i;
    }
  }
  if (best == spare_count_) {
    return nullptr;
  }
  std::byte* start = spare_[best].start;
  spare_[best].start += size;
  spare_[best].size -= size;
  if (spare_[best].size == 0) {
    spare_[best] = spare_[--spare_count_];
  }
  spare_bytes_ -= size;
  return start;
}

// Fills [target, target + size) from the front with the pages of spare blocks, largest first,
// until it is full, nothing is spare or a move fails; the rest stays fresh. Returns the bytes
// filled.
std::size_t PageRecycler::move_spare_into(std::byte* target, std::size_t size) noexcept {
  std::size_t filled = 0;
  while (filled < size && spare_count_ > 0) {
    std::size_t largest = 0;
    for (std::size_t i = 1; i < spare_count_; ++i) {
      if (spare_[i].size > spare_[largest].size) {
        largest = i;
      }
    }
    Range& spare = spare_[largest];
    const std::size_t wanted = spare.size < size - filled ? spare.size : size - filled;
    const std::size_t moved = move_pages(spare.start, target + filled, wanted);
    spare.start += moved;
    spare.size -= moved;
    spare_bytes_ -= moved;
    filled += moved;
    if (spare.size == 0) {
      spare = spare_[--spare_count_];
    }
    if (moved < wanted) {
      break;
    }
  }
  return filled;
}

void PageRecycler::add_spare(Range range) noexcept {
  if (spare_count_ == max_blocks || range.size > spare_limit_ - spare_bytes_) {
    ::munmap(range.start, range.size);
    return;
  }
  spare_[spare_count_++] = range;
  spare_bytes_ += range.size;
}

}  // namespace halvo::memory
