// The program's global allocation functions: small blocks come from malloc as usual, while blocks
// of 2 MiB and more (decoded images, gray planes, transform arrays, the output's rows) come from a
// PageRecycler (memory/page_recycler.hpp): 2 MiB-aligned mappings offered to the kernel for
// transparent huge pages, whose pages serve the next large block once they are freed.
//
// On virtual machines the first touch of a fresh 4 KiB page can cost more than decoding the pixels
// written to it (figures in docs/performance.md). A huge page is faulted in once per 2 MiB and
// costs a fraction of that, and a page the process already holds costs nothing more. A failed
// allocation calls the new-handler and ends in std::bad_alloc as before; should the recycler refuse
// a block for any other reason, it comes from aligned_alloc.
//
// This file is linked into the executables only, never into the library the tests use.
#include <cstdint>
#include <cstdlib>
#include <new>

#include "memory/page_recycler.hpp"

namespace {

constexpr std::size_t large_block_bytes = halvo::memory::PageRecycler::block_alignment;

// Spare pages kept for the next large blocks: more than one 4999 × 4999 run ever frees at once.
constinit halvo::memory::PageRecycler large_blocks{std::size_t{1} << 30};

void* allocate(std::size_t size, std::size_t alignment) noexcept {
  if (size >= large_block_bytes && alignment <= large_block_bytes) {
    if (void* block = large_blocks.take(size)) {
      return block;
    }
  }
  if (alignment <= alignof(std::max_align_t)) {
    return std::malloc(size == 0 ? 1 : size);
  }
  // aligned_alloc wants a multiple of the alignment.
  if (size > SIZE_MAX - alignment) {
    return nullptr;
  }
  return std::aligned_alloc(alignment, (size + alignment - 1) & ~(alignment - 1));
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  for (;;) {
    if (void* block = allocate(size, alignment)) {
      return block;
    }
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
  }
}

void release(void* block) noexcept {
  if (!large_blocks.give_back(block)) {
    std::free(block);
  }
}

constexpr std::size_t plain = alignof(std::max_align_t);

}  // namespace

// The nothrow and sized forms of the standard library call these, so they follow too.
void* operator new(std::size_t size) { return allocate_or_throw(size, plain); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, plain); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { release(block); }
void operator delete[](void* block, std::size_t /*size*/) noexcept { release(block); }
void operator delete(void* block, std::align_val_t /*alignment*/) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t /*alignment*/) noexcept { release(block); }
void operator delete(void* block, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
  release(block);
}
void operator delete[](void* block, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
  release(block);
}
