/*
 * Refuses an image whose decoded size, worked out from its dimensions and layout, exceeds the
 * caller's limit.
 */
#include "image_io/limits.hpp"

#include <string>

namespace halvo::image_io {

failure::Result<void> check_limits(std::uint64_t width, std::uint64_t height, PixelLayout layout,
                                   const Limits& limits, std::string_view format) {
  // Up to 16 (rgba32f), so 32-bit dimensions can need nearly 2^68 bytes.
  const std::uint64_t pixel_bytes = channel_count(layout) * bytes_per_sample(layout);
  // 128-bit product: width and height may each be anything a header can hold.
  const unsigned __int128 needed =
      static_cast<unsigned __int128>(width) * height * pixel_bytes;
  // A size equal to the limit passes: by default 16384 x 8192 in rgba8, exactly 536870912 bytes.
  if (needed > limits.max_decoded_bytes) {
    return tl::unexpected(failure::memory_limit_error(
        std::string(format), std::to_string(width) + " x " + std::to_string(height) +
                                 " pixels would need more than the limit of " +
                                 std::to_string(limits.max_decoded_bytes) + " bytes"));
  }
  return {};
}

}  // namespace halvo::image_io
