#pragma once

// Large blocks of whole 2 MiB pages that keep their pages when they are freed, so that the next
// large block of the run is built from pages the process already holds.
//
// On virtual machines the first touch of memory the process has not held before can cost far
// more than reusing pages it already holds (the host provides it page by page). A run allocates
// its large blocks one after another (decoded images, gray planes, transform arrays, the output's
// rows), and every block freed is followed by another one soon after, so keeping the pages of
// freed blocks spares most fresh touches (figures in docs/performance.md).
//
// A block is an anonymous private mapping aligned to 2 MiB and advised for transparent huge pages.
// A freed block becomes spare. A request is served by the smallest spare block that is large
// enough (split if larger); otherwise a new mapping is made and spare blocks are moved into it
// with mremap, which moves their pages without copying or touching them, so only the rest of it
// is fresh memory. Spare blocks beyond `spare_limit` bytes are unmapped. The recycler never holds
// more than the largest amount of memory ever live at once, plus at most `spare_limit`.
//
// Thread-safe. It holds no memory of its own outside the blocks it maps, so it can serve the
// global allocation functions from the first allocation of the process on (constant
// initialisation, trivial destruction).
#include <cstddef>
#include <mutex>

namespace halvo::memory {

class PageRecycler {
 public:
  static constexpr std::size_t block_alignment = std::size_t{2} << 20;
  // Live and spare blocks tracked at once; beyond that take() refuses and give_back() unmaps.
  static constexpr std::size_t max_blocks = 256;

  constexpr explicit PageRecycler(std::size_t spare_limit) noexcept : spare_limit_(spare_limit) {}

  // A block of at least `size` bytes aligned to block_alignment, with unspecified contents; null
  // when `size` is 0, when the mapping fails or when max_blocks are live.
  [[nodiscard]] void* take(std::size_t size) noexcept;

  // Gives back a block from take(); false (and nothing done) for any other pointer.
  bool give_back(void* block) noexcept;

  // Bytes held in spare blocks.
  [[nodiscard]] std::size_t spare_bytes() noexcept;

 private:
  struct Range {
    std::byte* start = nullptr;
    std::size_t size = 0;
  };

  void* take_spare(std::size_t size) noexcept;
  std::size_t move_spare_into(std::byte* target, std::size_t size) noexcept;
  void add_spare(Range range) noexcept;

  std::mutex mutex_;
  Range live_[max_blocks]{};
  std::size_t live_count_ = 0;
  Range spare_[max_blocks]{};
  std::size_t spare_count_ = 0;
  std::size_t spare_bytes_ = 0;
  std::size_t spare_limit_;
};

}  // namespace halvo::memory
