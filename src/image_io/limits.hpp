#pragma once

#include <cstdint>
#include <string_view>

#include "failure/error.hpp"
#include "image_io/decoded_image.hpp"

namespace halvo::image_io {

// Limits a reader applies before it allocates. The decoding limit bounds the decoded pixel data;
// every image within the tool's own size limit (4999 × 4999) passes it in every layout. The
// reading limit bounds the file, which is held in memory whole while it is decoded: twice the
// decoding limit, more than the file of any image within the size limit takes in the formats and
// layouts the readers decode (the largest, uncompressed 32-bit float RGBA, about 400 MB; 16-bit
// plain-text PNM without comments, about 450 MB).
struct Limits {
  std::uint64_t max_decoded_bytes = 536'870'912;  // 512 MiB
  std::uint64_t max_file_bytes = 1'073'741'824;   // 1 GiB
};

// Refuses, with a memory-limit error naming `format`, an image whose decoded pixels in `layout`
// would take more than the limit. Works on the header's numbers, before any allocation; the
// arithmetic cannot overflow for any 32-bit width and height.
[[nodiscard]] failure::Result<void> check_limits(std::uint64_t width, std::uint64_t height,
                                                 PixelLayout layout, const Limits& limits,
                                                 std::string_view format);

}  // namespace halvo::image_io
