#pragma once

// Where the image to be aligned lies in the reference frame. Fitting (the gray plane the search
// reads) and cropping (the RGB window that is written) place the image by this one rule.
#include <cstdint>

namespace halvo::geometry {

// Where an image of w × h pixels lands in a frame of W × H pixels. Each axis on its own: a larger
// image is centre-cropped (the odd line dropped at the far end), a smaller one is centred on white
// (the odd white line at the far end), an equal one is copied one to one. `rows` × `cols` image
// pixels starting at (src_row0, src_col0) land on the frame starting at (dst_row0, dst_col0).
struct FramePlacement {
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
  std::uint32_t src_row0 = 0;
  std::uint32_t src_col0 = 0;
  std::uint32_t dst_row0 = 0;
  std::uint32_t dst_col0 = 0;
};

[[nodiscard]] FramePlacement place_in_frame(std::uint32_t ihc_width, std::uint32_t ihc_height,
                                            std::uint32_t fix_width, std::uint32_t fix_height);

}  // namespace halvo::geometry
