/*
 * Compresses raw samples in memory with libjpeg and returns the file's bytes. The calls follow the
 * order the library needs: error handler, creation, destination, input description, defaults,
 * overrides, then the rows.
 */
#include "support/jpeg_fixture.hpp"

#include <cstdlib>

namespace halvo::testing {

int components_of(J_COLOR_SPACE space) {
  return space == JCS_GRAYSCALE ? 1 : space == JCS_CMYK ? 4 : 3;
}

std::vector<std::uint8_t> encode_jpeg(const JpegFixture& fixture,
                                      std::vector<std::uint8_t> samples) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = fixture.width;
  info.image_height = fixture.height;
  info.input_components = components_of(fixture.input_space);
  info.in_color_space = fixture.input_space;
  // Reads in_color_space, which must be set by now, and resets the compression settings, so each
  // override has to follow it.
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, fixture.stored_space);
  jpeg_set_quality(&info, fixture.quality, TRUE);
  if (fixture.progressive) {
    jpeg_simple_progression(&info);
  }
  // jpeg_set_colorspace also sets this flag, so the fixture's choice comes after it.
  info.write_Adobe_marker = fixture.adobe_marker ? TRUE : FALSE;
  jpeg_start_compress(&info, TRUE);
  const std::size_t row_bytes =
      std::size_t{fixture.width} * static_cast<std::size_t>(info.input_components);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = &samples[info.next_scanline * row_bytes];
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // The buffer came from malloc and outlives the compressor; it is copied, then freed here.
  std::vector<std::uint8_t> bytes(buffer, buffer + size);
  std::free(buffer);
  return bytes;
}

}  // namespace halvo::testing
