/*
 * Measures how well two gray planes agree inside the window where the aligned image landed. It
 * gives the window's share of the frame and the Pearson correlation of the gray values in it.
 * Pixels outside the window, such as white filling, do not count.
 */
#include "overlay/quality.hpp"

#include <cmath>

namespace halvo::overlay {

AlignmentQuality measure_alignment(const std::vector<std::uint8_t>& reference_gray,
                                   const std::vector<std::uint8_t>& aligned_gray,
                                   std::uint32_t width, std::uint32_t height,
                                   const geometry::LandedWindow& landed) {
  AlignmentQuality quality;
  const std::uint64_t frame = std::uint64_t{width} * height;
  const std::uint64_t pixels = landed.pixels();
  // An empty frame or window returns the default result, which also avoids dividing by zero below.
  if (frame == 0 || pixels == 0) {
    return quality;
  }
  quality.overlap_share = static_cast<double>(pixels) / static_cast<double>(frame);
  // Visits the window's pixel pairs. Both planes are indexed with the frame's width, so the window
  // must lie inside the frame.
  const auto each_pixel = [&](auto&& visit) {
    for (std::uint32_t r = landed.row_begin; r < landed.row_end; ++r) {
      const std::size_t row = std::size_t{r} * width;
      for (std::uint32_t c = landed.col_begin; c < landed.col_end; ++c) {
        visit(reference_gray[row + c], aligned_gray[row + c]);
      }
    }
  };
  // Two passes (means, then centred sums) keep the sums free of the cancellation that the
  // one-pass formula suffers on large, nearly uniform planes.
  std::uint64_t sum_reference = 0;
  // Integer sums are exact, so rounding only starts at the means.
  std::uint64_t sum_aligned = 0;
  each_pixel([&](std::uint8_t a, std::uint8_t b) {
    sum_reference += a;
    sum_aligned += b;
  });
  const double mean_reference = static_cast<double>(sum_reference) / static_cast<double>(pixels);
  const double mean_aligned = static_cast<double>(sum_aligned) / static_cast<double>(pixels);
  double cross = 0.0;
  double spread_reference = 0.0;
  double spread_aligned = 0.0;
  each_pixel([&](std::uint8_t a, std::uint8_t b) {
    const double da = a - mean_reference;
    const double db = b - mean_aligned;
    cross += da * db;
    spread_reference += da * da;
    spread_aligned += db * db;
  });
  // A plane of one constant gray has zero spread and would cause a division by zero, so the
  // correlation stays unset.
  if (spread_reference > 0.0 && spread_aligned > 0.0) {
    quality.correlation = cross / std::sqrt(spread_reference * spread_aligned);
  }
  return quality;
}

}  // namespace halvo::overlay
