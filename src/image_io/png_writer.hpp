#pragma once

// Writing 8-bit RGB images as PNG: the signature, IHDR, the whole zlib stream in one IDAT, and
// IEND, with no ancillary chunk.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "failure/error.hpp"

namespace halvo::image_io {

// Bytes whose growth leaves new elements uninitialised, so that a large output buffer is only
// touched where it is written.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  explicit UninitialisedAllocator(const UninitialisedAllocator<U>& /*other*/) noexcept {}
  template <class U>
  void construct(U* pointer) noexcept {
    ::new (static_cast<void*>(pointer)) U;
  }
  template <class U, class... Args>
  void construct(U* pointer, Args&&... args) {
    ::new (static_cast<void*>(pointer)) U(std::forward<Args>(args)...);
  }
};
using PngBytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// How the rows are filtered before deflating.
enum class RowFilters {
  // Each row by the filter among Sub, Up, Average and Paeth whose output bytes, taken as signed,
  // have the smallest sum of absolute values (the first on a tie): the smallest files.
  best_per_row,
  // Every row by one fixed filter (Average), in a fraction of the filtering time: for pictures
  // that are only looked at, such as overlays, where it comes out about as small.
  one_for_all,
};

// Encodes width × height RGB pixels (rows top to bottom, stride 3 × width): colour type 2, bit
// depth 8, not interlaced. The rows are filtered as `filters` says and deflated at libdeflate's
// fastest level, or stored unfiltered when that would be smaller.
[[nodiscard]] failure::Result<PngBytes> encode_rgb_png(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb,
    RowFilters filters = RowFilters::best_per_row);

// Whether replace_file waits for the disk.
enum class Durability {
  // The new file and the rename are synced: a crash or power loss leaves the old file or the new
  // one at `path`.
  synced,
  // Nothing is synced: a killed process still leaves the old file or the whole new one (the
  // rename is atomic), but after a power loss `path` may be empty or partial. For files that are
  // cheap to make again.
  renamed_only,
};

// Replaces the file at `path` with `bytes` so that the old file is never left half-written: the
// bytes go to a new hidden file in the same folder (mode 0666 limited by the umask), which is
// synced to the disk and closed, then renamed over `path`, and the folder is synced: after a
// crash or power loss `path` holds the old file or the new one, never an empty or partial one
// (with Durability::renamed_only, only after a killed process; see there). On failure the
// temporary file is removed, any old file stays, and the error is an input/output error naming
// `path`.
[[nodiscard]] failure::Result<void> replace_file(const std::string& path,
                                                 std::span<const std::uint8_t> bytes,
                                                 Durability durability = Durability::synced);

// encode_rgb_png, then replace_file: the tool's outputs (the best filter per row, synced).
[[nodiscard]] failure::Result<void> write_rgb_png(const std::string& path, std::uint32_t width,
                                                  std::uint32_t height,
                                                  std::span<const std::uint8_t> rgb);

// A picture to look at, such as an overlay: one filter for all rows, and not synced.
[[nodiscard]] failure::Result<void> write_rgb_picture(const std::string& path, std::uint32_t width,
                                                      std::uint32_t height,
                                                      std::span<const std::uint8_t> rgb);

}  // namespace halvo::image_io
