// Settings of mimalloc for this program. Linked into the executables only, with mimalloc, which
// then serves every malloc and operator new of the process.
//
// A run allocates large blocks one after another (decoded images, gray planes, transform arrays,
// the output's rows), and the first touch of memory the process has not held before is the most
// expensive part of a large allocation on the machines this tool runs on. So: large OS pages (2 MiB,
// transparent huge pages) to cut the number of faults; a reserved arena, whose pages serve the next
// huge blocks once freed instead of being unmapped; slow decommit of freed segments.
//
// mimalloc reads its options when it initialises, in its own constructor, which runs before the
// program's constructors; the program's pre-initialisation functions run before that.
#include <mimalloc.h>

namespace {

// One 4999 × 4999 run holds about 650 MiB at its peak; the arena is address space, not memory.
constexpr long reserved_arena_kib = 1L << 20;
constexpr long decommit_delay_ms = 2000;

void set_mimalloc_options(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  mi_option_set(mi_option_large_os_pages, 1);
  mi_option_set(mi_option_reserve_os_memory, reserved_arena_kib);
  mi_option_set(mi_option_decommit_delay, decommit_delay_ms);
  mi_option_set(mi_option_segment_decommit_delay, decommit_delay_ms);
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
__attribute__((section(".preinit_array"), used)) void (*const halvo_mimalloc_options)(
    int, char**, char**) = &set_mimalloc_options;
