// Settings of jemalloc for this program, read by jemalloc at its first allocation. Linked into
// the executables only, with jemalloc, which then serves every malloc and operator new of the
// process.
//
// A run allocates large blocks one after another (decoded images, gray planes, transform arrays,
// the output's rows), and the first touch of memory the process has not held before is the most
// expensive part of a large allocation on the machines this tool runs on. So: transparent huge
// pages for every extent; freed extents stay dirty (reusable without a fault) for seconds rather
// than being returned at once; address space is retained rather than unmapped; and no separate
// arena for oversized blocks, whose pages jemalloc would otherwise return immediately.

// The name and type jemalloc looks for; its own definition is weak.
extern "C" const char* malloc_conf;
const char* malloc_conf =
    "thp:always,metadata_thp:auto,retain:true,oversize_threshold:0,"
    "dirty_decay_ms:5000,muzzy_decay_ms:5000";
