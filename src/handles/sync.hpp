#pragma once

#include <unistd.h>

#include <cerrno>

// Flushing what was written to a file descriptor down to the disk.
namespace halvo::handles {

// fsync, retried when a signal interrupts it: 0 on success, else errno. EINVAL means the file
// offers no sync for this kind of file (a device): there is nothing to wait for.
inline int sync_descriptor(int descriptor) {
  while (::fsync(descriptor) != 0) {
    if (errno == EINTR) {
      continue;
    }
    return errno == EINVAL ? 0 : errno;
  }
  return 0;
}

}  // namespace halvo::handles
