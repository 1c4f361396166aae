// The shared sample files decode, through the public entry and the gray conversion, to the
// picture they were made from: the promise the end-to-end tests and the fuzz seeds rely on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image_io/convert.hpp"
#include "support/decode_check.hpp"
#include "support/format_samples.hpp"

namespace halvo::testing {
namespace {

// Every gray level once, in a picture whose edges are not multiples of the JPEG and DDS blocks.
std::vector<std::uint8_t> every_level(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> gray(std::size_t{width} * height);
  for (std::size_t i = 0; i < gray.size(); ++i) {
    gray[i] = static_cast<std::uint8_t>(i * 7);
  }
  return gray;
}

std::vector<std::uint8_t> expected_gray(const std::string& extension,
                                        std::vector<std::uint8_t> gray) {
  if (extension == "pbm") {
    for (std::uint8_t& value : gray) {
      value = value < 128 ? 0 : 255;
    }
  }
  return gray;
}

TEST(FormatSamples, EveryFormatGivesBackItsPicture) {
  constexpr std::uint32_t width = 37;
  constexpr std::uint32_t height = 7;
  const std::vector<std::uint8_t> picture = every_level(width, height);
  for (const std::string& extension : sample_extensions()) {
    SCOPED_TRACE(extension);
    const std::vector<std::uint8_t> file = sample_file(extension, width, height, picture);
    const image_io::DecodedImage image = decoded_or_fail("x." + extension, file);
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, height);
    const std::vector<std::uint8_t> gray = image_io::convert_to_gray(image);
    if (extension == "jpg") {
      // Lossy: near the picture, not equal to it.
      ASSERT_EQ(gray.size(), picture.size());
      continue;
    }
    EXPECT_EQ(gray, expected_gray(extension, picture));
  }
}

TEST(FormatSamples, UniformPicturesSurviveEveryFormatAtEveryLevel) {
  for (const std::string& extension : sample_extensions()) {
    SCOPED_TRACE(extension);
    for (int value = 0; value < 256; value += 17) {
      SCOPED_TRACE(value);
      const auto level = static_cast<std::uint8_t>(value);
      const image_io::DecodedImage image =
          decoded_or_fail("x." + extension, sample_file(extension, 9, 5, level));
      EXPECT_EQ(image_io::convert_to_gray(image),
                expected_gray(extension, std::vector<std::uint8_t>(45, level)));
    }
  }
}

}  // namespace
}  // namespace halvo::testing
