// libFuzzer target: feeds arbitrary bytes to one codec through the one reading interface, as a
// file of that format's extension would reach it. HALVO_FUZZ_EXTENSION selects the codec.
#include <cstddef>
#include <cstdint>
#include <span>

#include "image_io/convert.hpp"
#include "image_io/image_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A far lower limit than the tool's keeps each input fast (an input may claim any size up to
  // the limit, and ASan fills what is allocated): at 64 MiB the slowest readers ran under 100
  // inputs a second. The limit logic is the same at any limit.
  const halvo::image_io::Limits limits{4ULL << 20U};
  const auto image = halvo::image_io::decode_image("input." HALVO_FUZZ_EXTENSION,
                                                   std::span<const std::uint8_t>(data, size),
                                                   limits);
  if (image) {
    // Exercise the conversions on whatever the decoder delivered.
    (void)halvo::image_io::convert_to_gray(*image);
    (void)halvo::image_io::convert_to_rgb(*image);
  }
  return 0;
}
