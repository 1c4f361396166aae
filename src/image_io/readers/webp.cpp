#include "image_io/readers/readers.hpp"

namespace halvo::image_io {

failure::Result<DecodedImage> read_webp(std::span<const std::uint8_t> /*file_bytes*/,
                                   const Limits& /*limits*/) {
  return tl::unexpected(failure::decoding_error("WebP", "this format's decoder is not built yet"));
}

}  // namespace halvo::image_io
