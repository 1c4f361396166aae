#pragma once

#include <functional>
#include <string>

#include "failure/error.hpp"
#include "slide_writer/arguments.hpp"

// Writes a moving slide at full resolution in its reference slide's level-0 frame, as a tiled
// (256 x 256) pyramidal TIFF with JPEG tiles, streamed through libvips: no level is ever whole
// in memory. Needs libvips started (VIPS_INIT) by the program.
namespace halvo::slide_writer {

// What a write tells its caller while it runs.
struct Observer {
  // How much of the output has been computed, 0 to 100, each time libvips reports progress.
  std::function<void(int percent)> progress;
  // libvips's reason, as soon as computing the pixels has failed: libvips 8.14 may crash as it
  // cleans up after a failed pyramid write, and the reason would be lost with the process.
  std::function<void(const std::string& reason)> failing;
};

// A new empty file under a hidden temporary name beside `output` (".NAME.XXXXXX"), with the
// permissions a new file gets: where the output is written until it is complete. Its path.
[[nodiscard]] failure::Result<std::string> create_temporary(const std::string& output);

// Reads arguments.input at level 0 (a slide through libvips, or a binary PPM on standard input
// for "-"), places it in the frame (white where the slide does not reach; transparent pixels
// composited on white), writes it to `temporary` (create_temporary's file), syncs it and renames
// it to arguments.output. On failure `temporary` is removed and nothing is left under either
// name.
[[nodiscard]] failure::Result<void> write_aligned_slide(const Arguments& arguments,
                                                        const std::string& temporary,
                                                        const Observer& observer);

}  // namespace halvo::slide_writer
