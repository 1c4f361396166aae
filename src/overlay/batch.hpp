#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "failure/error.hpp"
#include "image_io/decoded_image.hpp"
#include "overlay/quality.hpp"
#include "result_output/aligned_window.hpp"

namespace halvo::overlay {

// One aligned image to draw and measure: the reference it was aligned to, the output file, the
// entry it was made from and where the run placed it (padding step and canvas offset, as its last
// score line prints them: x1 the column, x0 the row), and the overlay and thumbnail to write (no
// thumbnail when its path is empty).
struct BatchItem {
  std::string reference;
  std::string aligned;
  std::string entry;
  std::uint32_t step = 0;
  std::uint32_t x1 = 0;
  std::uint32_t x0 = 0;
  std::string overlay;
  std::string thumbnail;
};

// A list of items: per item, the eight fields above in that order, each ended by a NUL byte (file
// names may hold tabs and line breaks). The error names the first malformed item.
[[nodiscard]] tl::expected<std::vector<BatchItem>, std::string> parse_batch_list(
    std::span<const std::uint8_t> bytes);

struct Sides {
  std::uint32_t overlay = 800;
  std::uint32_t thumbnail = 160;
};

struct ItemResult {
  AlignmentQuality quality;
  result_output::LandedWindow landed;
};

// The aligned image's gray plane on the reference's frame: its top-left corner on the frame's,
// white where it does not reach (aligned outputs always have the reference's size).
[[nodiscard]] std::vector<std::uint8_t> gray_on_frame(const image_io::DecodedImage& image,
                                                      std::uint32_t width, std::uint32_t height);

// Reads the three images, writes the overlay (and the thumbnail) and measures the alignment.
[[nodiscard]] failure::Result<ItemResult> draw_and_measure(const BatchItem& item,
                                                           const Sides& sides);

// The line printed for item `index`: index, correlation (empty when undefined), overlap share,
// row shift and column shift, tab-separated.
[[nodiscard]] std::string result_line(std::size_t index, const ItemResult& result);

}  // namespace halvo::overlay
