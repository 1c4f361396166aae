#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace halvo::alignment {

// The gray plane of the image to be aligned as it lies in the reference frame (placed by
// geometry::place_in_frame): fix_width × fix_height bytes, 255 wherever the image does not reach;
// empty when the frame has no pixels.
[[nodiscard]] std::vector<std::uint8_t> fit_to_frame(std::span<const std::uint8_t> ihc_luma,
                                                     std::uint32_t ihc_width,
                                                     std::uint32_t ihc_height,
                                                     std::uint32_t fix_width,
                                                     std::uint32_t fix_height);

}  // namespace halvo::alignment
