// The program's global allocation functions: small blocks come from malloc as usual, while blocks
// of 2 MiB and more (decoded images, gray planes, canvases, transform arrays, the output file) are
// aligned to 2 MiB and offered to the kernel for transparent huge pages.
//
// On the virtual machines this tool runs on, the first touch of a fresh 4 KiB page costs about
// 12 µs (3 ms per MiB): touching the buffers of one 4999 × 4999 image costs more than decoding it.
// A huge page is faulted in once per 2 MiB and costs a small fraction of that, and a block freed
// and allocated again soon after is served from pages the machine already holds. Nothing else
// changes: every block still comes from malloc's family and is returned with free, and a failed
// allocation calls the new-handler and ends in std::bad_alloc as before.
//
// This file is linked into the executables only, never into the library the tests use.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

void* allocate(std::size_t size) noexcept {
  if (size < huge_page_bytes) {
    return std::malloc(size == 0 ? 1 : size);
  }
  if (size > SIZE_MAX - huge_page_bytes) {
    return nullptr;
  }
  // aligned_alloc wants a multiple of the alignment; the rounding stays untouched unless used.
  const std::size_t rounded = (size + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
  void* block = std::aligned_alloc(huge_page_bytes, rounded);
  if (block != nullptr) {
    ::madvise(block, rounded, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
  }
  return block;
}

void* allocate_or_throw(std::size_t size) {
  for (;;) {
    if (void* block = allocate(size)) {
      return block;
    }
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
  }
}

}  // namespace

// The nothrow and sized forms of the standard library call these, so they follow too; the
// over-aligned forms keep their own aligned_alloc and free.
void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t /*size*/) noexcept { std::free(block); }
