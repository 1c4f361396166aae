#pragma once

#include <cstdint>
#include <string_view>

#include "failure/error.hpp"
#include "image_io/decoded_image.hpp"

namespace halvo::image_io {

// Limits a reader applies before it allocates pixels. The decoding limit bounds the decoded pixel
// data; every image within the tool's own size limit (4999 × 4999) passes it in every layout.
struct Limits {
  std::uint64_t max_decoded_bytes = 536'870'912;  // 512 MiB
};

// Refuses, with a memory-limit error naming `format`, an image whose decoded pixels in `layout`
// would take more than the limit. Works on the header's numbers, before any allocation; the
// arithmetic cannot overflow for any 32-bit width and height.
[[nodiscard]] failure::Result<void> check_limits(std::uint64_t width, std::uint64_t height,
                                                 PixelLayout layout, const Limits& limits,
                                                 std::string_view format);

}  // namespace halvo::image_io
