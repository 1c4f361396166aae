#pragma once

// JPEG files made by libjpeg itself, for tests that need a JPEG whose settings they choose.
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <cstdint>
#include <vector>

namespace halvo::testing {

struct JpegFixture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  J_COLOR_SPACE input_space = JCS_RGB;  // JCS_GRAYSCALE, JCS_RGB or JCS_CMYK
  J_COLOR_SPACE stored_space = JCS_YCbCr;
  int quality = 90;
  bool progressive = false;
  bool adobe_marker = true;  // libjpeg writes one for RGB, CMYK and YCCK unless told not to
};

// Samples per pixel of a libjpeg colour space: 1, 3 or 4.
int components_of(J_COLOR_SPACE space);

// The JPEG file of `samples` (rows top to bottom, components_of(input_space) bytes a pixel) as
// libjpeg writes it with the fixture's settings.
std::vector<std::uint8_t> encode_jpeg(const JpegFixture& fixture,
                                      std::vector<std::uint8_t> samples);

}  // namespace halvo::testing
