// Settings of mimalloc for this program, made before main. Linked into the executables only, with
// mimalloc, which then serves every malloc and operator new of the process.
//
// A run allocates large blocks one after another (decoded images, gray planes, transform arrays,
// the output's rows), and the first touch of memory the process has not held before is the most
// expensive part of a large allocation on the machines this tool runs on. Large OS pages (2 MiB,
// transparent huge pages) cut the number of faults; a reserved arena keeps the pages of freed huge
// blocks for the next ones instead of returning them; slow decommit keeps small segments.
#include <mimalloc.h>

namespace {

// One 4999 × 4999 run holds about 650 MiB at its peak; the arena is address space, not memory.
constexpr std::size_t reserved_arena_bytes = std::size_t{1} << 30;
constexpr long decommit_delay_ms = 2000;

__attribute__((constructor)) void set_mimalloc_options() {
  mi_option_set(mi_option_large_os_pages, 1);
  mi_option_set(mi_option_decommit_delay, decommit_delay_ms);
  mi_option_set(mi_option_segment_decommit_delay, decommit_delay_ms);
  (void)mi_reserve_os_memory(reserved_arena_bytes, true, true);
}

}  // namespace
