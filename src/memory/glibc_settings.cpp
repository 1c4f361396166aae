// Settings of glibc's malloc for this program, made before main. Linked into the executables only.
//
// By default glibc serves blocks of 128 KiB to 32 MiB and more with a mapping of their own and
// unmaps it on free, so every large block of a run (decoded images, gray planes, transform arrays,
// the output's rows) is memory the process has never touched, the most expensive part of a large
// allocation on the machines this tool runs on. Without such mappings every block comes from the
// heap, whose freed pages serve the next blocks; the top of the heap is kept rather than trimmed.
#include <malloc.h>

namespace {

constexpr int top_pad_bytes = 64 << 20;
constexpr int trim_threshold_bytes = 1 << 30;

__attribute__((constructor)) void set_malloc_thresholds() {
  (void)mallopt(M_MMAP_MAX, 0);
  (void)mallopt(M_TRIM_THRESHOLD, trim_threshold_bytes);
  (void)mallopt(M_TOP_PAD, top_pad_bytes);
}

}  // namespace
