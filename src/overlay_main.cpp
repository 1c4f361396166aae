// halvo_overlay: shows at a glance how well an aligned image lies on its reference. Writes a PNG in
// which the reference's gray is magenta and the aligned image's gray is green, downscaled so that
// its longer side is at most --longest-side pixels (default 800).
//
//   halvo_overlay REFERENCE ALIGNED OUTPUT.png [--longest-side N]
//   halvo_overlay --dimensions IMAGE...   prints "WIDTH HEIGHT" of each image, one line each
//   halvo_overlay --help | --version
//   halvo_overlay --batch LIST [--longest-side N] [--thumbnail-side N]
//
// With --batch, one call draws every item of LIST (see overlay/batch.hpp), writes a small
// thumbnail of each overlay too, and prints per item a line with the alignment's quality:
// index, correlation, overlap share, row shift, column shift (tab-separated; the correlation
// empty when undefined). The first item that fails stops the call with status 1.
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image_io/convert.hpp"
#include "image_io/image_reader.hpp"
#include "image_io/png_writer.hpp"
#include "overlay/batch.hpp"
#include "overlay/overlay.hpp"

namespace {

namespace image_io = halvo::image_io;
namespace overlay = halvo::overlay;

constexpr std::uint32_t default_longest_side = 800;
constexpr int usage_status = 2;
constexpr int failure_status = 1;

constexpr const char* usage_line =
    "usage: halvo_overlay REFERENCE ALIGNED OUTPUT.png [--longest-side N]\n"
    "       halvo_overlay --batch LIST [--longest-side N] [--thumbnail-side N]\n"
    "       halvo_overlay --dimensions IMAGE...\n";

constexpr const char* help_text =
    "\n"
    "Writes OUTPUT.png, the aligned image laid over its reference for checking by eye: the\n"
    "reference's gray in magenta, the aligned image's gray in green (aligned tissue shows gray,\n"
    "misalignment as coloured fringes), scaled so that its longer side is at most N pixels\n"
    "(default 800). With --dimensions, prints the width and height of each IMAGE as the\n"
    "alignment tool's readers decode it, one line each. With --batch, draws every item of LIST\n"
    "(per item eight fields, each ended by a NUL byte: reference, aligned image, the entry it was\n"
    "made from, padding step, x1, x0, overlay, thumbnail or nothing) and prints per item its\n"
    "index, the correlation of reference and aligned gray over their overlap (empty when\n"
    "undefined), the overlap's share of the frame, and the row and column shift, tab-separated.\n"
    "\n"
    "  --longest-side N  longest side of the overlay, in pixels\n"
    "  --batch LIST      draw and measure every item of LIST\n"
    "  --thumbnail-side N  longest side of a batch item's thumbnail (default 160)\n"
    "  --dimensions      print the images' sizes instead of drawing\n"
    "  --help            print this text and exit\n"
    "  --version         print the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 an image could not be read or written, 2 wrong arguments.\n";

constexpr const char* version_text = "halvo_overlay " HALVO_VERSION "\n";

struct Arguments {
  std::string reference;
  std::string aligned;
  std::string output;
  std::uint32_t longest_side = default_longest_side;
  std::string batch_list;  // not empty: draw the items of this list
  std::uint32_t thumbnail_side = overlay::Sides{}.thumbnail;
};

bool parse_side(std::string_view value, std::uint32_t& side) {
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), side);
  return error == std::errc{} && end == value.data() + value.size() && side != 0;
}

bool parse_arguments(int argc, char** argv, Arguments& arguments) {
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--longest-side" && i + 1 < argc) {
      if (!parse_side(argv[++i], arguments.longest_side)) {
        return false;
      }
    } else if (argument == "--thumbnail-side" && i + 1 < argc) {
      if (!parse_side(argv[++i], arguments.thumbnail_side)) {
        return false;
      }
    } else if (argument == "--batch" && i + 1 < argc) {
      arguments.batch_list = argv[++i];
      if (arguments.batch_list.empty()) {
        return false;
      }
    } else {
      positional.push_back(argument);
    }
  }
  if (!arguments.batch_list.empty()) {
    return positional.empty();
  }
  if (positional.size() != 3) {
    return false;
  }
  arguments.reference = positional[0];
  arguments.aligned = positional[1];
  arguments.output = positional[2];
  return true;
}

int fail(const halvo::failure::Error& error) {
  std::fprintf(stderr, "halvo_overlay: %s\n", error.debug_form().c_str());
  return failure_status;
}

bool print(const char* text) { return std::fputs(text, stdout) >= 0; }

// --help or --version as the sole argument: its text on standard output, nothing else done.
std::optional<int> answer_information_request(int argc, char** argv) {
  if (argc != 2) {
    return std::nullopt;
  }
  const std::string_view argument(argv[1]);
  bool printed = false;
  if (argument == "--help") {
    printed = print(usage_line) && print(help_text);
  } else if (argument == "--version") {
    printed = print(version_text);
  } else {
    return std::nullopt;
  }
  return printed && std::fflush(stdout) == 0 ? 0 : failure_status;
}

// "WIDTH HEIGHT" of every image, in order; the first image that cannot be read ends the list.
int print_dimensions(int argc, char** argv) {
  if (argc < 3) {
    std::fputs(usage_line, stderr);
    return usage_status;
  }
  for (int i = 2; i < argc; ++i) {
    const auto image = image_io::read_image(argv[i]);
    if (!image) {
      return fail(image.error());
    }
    if (std::printf("%u %u\n", image->width, image->height) < 0) {
      return failure_status;
    }
  }
  return std::fflush(stdout) == 0 ? 0 : failure_status;
}

int run_batch(const Arguments& arguments) {
  const auto bytes = image_io::read_file_bytes(arguments.batch_list);
  if (!bytes) {
    return fail(bytes.error());
  }
  const auto items = overlay::parse_batch_list(*bytes);
  if (!items) {
    std::fprintf(stderr, "halvo_overlay: %s: %s\n", arguments.batch_list.c_str(),
                 items.error().c_str());
    return usage_status;
  }
  const overlay::Sides sides{arguments.longest_side, arguments.thumbnail_side};
  for (std::size_t index = 0; index < items->size(); ++index) {
    const auto result = overlay::draw_and_measure((*items)[index], sides);
    if (!result) {
      return fail(result.error());
    }
    std::printf("%s\n", overlay::result_line(index, *result).c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : failure_status;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = answer_information_request(argc, argv)) {
    return *status;
  }
  if (argc > 1 && std::string_view(argv[1]) == "--dimensions") {
    return print_dimensions(argc, argv);
  }
  Arguments arguments;
  if (!parse_arguments(argc, argv, arguments)) {
    std::fputs(usage_line, stderr);
    return usage_status;
  }
  if (!arguments.batch_list.empty()) {
    return run_batch(arguments);
  }
  const auto reference = image_io::read_image(arguments.reference);
  if (!reference) {
    return fail(reference.error());
  }
  const auto aligned = image_io::read_image(arguments.aligned);
  if (!aligned) {
    return fail(aligned.error());
  }
  const overlay::RgbPicture picture = overlay::downscale(
      overlay::compose_overlay(image_io::convert_to_gray(*reference),
                               overlay::gray_on_frame(*aligned, reference->width, reference->height),
                               reference->width, reference->height),
      arguments.longest_side);
  const auto written =
      image_io::write_rgb_png(arguments.output, picture.width, picture.height, picture.rgb);
  if (!written) {
    return fail(written.error());
  }
  return 0;
}
