#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "slide_writer/placement.hpp"

// halvo_slide_writer's command line, read into what a write needs.
namespace halvo::slide_writer {

// Microns per level-0 pixel, across and down.
struct PixelSize {
  double x = 0;
  double y = 0;
};

struct Arguments {
  std::string input;   // a slide file, or "-" for a binary PPM on standard input
  std::string output;  // the pyramidal TIFF to write
  Size frame;          // the reference slide's level-0 size: the output's size
  Matrix matrix;       // moving level-0 point -> reference level-0 point
  std::optional<PixelSize> pixel_size;
  int quality = 90;  // JPEG quality of the tiles, 1 to 100
  bool progress = false;
};

// The largest side libvips makes an image of.
inline constexpr std::int64_t largest_side = 10'000'000;

// The arguments after the program's name; a usage error says in one line what is wrong (an
// option missing, given twice or unknown, a value that is not a number or out of range, a
// matrix that cannot be inverted).
[[nodiscard]] tl::expected<Arguments, std::string> parse_arguments(
    const std::vector<std::string_view>& arguments);

}  // namespace halvo::slide_writer
