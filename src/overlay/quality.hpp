#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "geometry/landed_window.hpp"

namespace halvo::overlay {

// How well an aligned image lies on its reference, measured on the pixels alone (not on the
// alignment's score, which counts dark-mask overlap and can be high for a blank slide).
//
// The overlap is the part of the output where the aligned image has real pixels: the output's
// window intersected with where the moving image landed (geometry::landed_window); the white
// padding around it is left out, since white against the reference's background would count as
// agreement.
struct AlignmentQuality {
  // Pearson's normalised cross-correlation of the two gray planes over the overlap, in [-1, 1];
  // none when the overlap is empty or either plane is uniform over it.
  std::optional<double> correlation;
  // The overlap's pixels divided by the frame's pixels, in [0, 1].
  double overlap_share = 0.0;
};

// Measures the quality over `landed`; both planes are width × height bytes.
[[nodiscard]] AlignmentQuality measure_alignment(const std::vector<std::uint8_t>& reference_gray,
                                                 const std::vector<std::uint8_t>& aligned_gray,
                                                 std::uint32_t width, std::uint32_t height,
                                                 const geometry::LandedWindow& landed);

}  // namespace halvo::overlay
