#pragma once

// Small valid image files of every format the tool reads, made here (through each format's own
// library, or laid out by hand) from a gray picture, so a test knows what every pixel decodes to.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::testing {

// The extensions sample_file knows, in lower case: one for each of the fourteen formats plus the
// other PNM flavours (png jpg gif webp pgm ppm pbm pam tif tga dds bmp ico hdr exr ff qoi).
const std::vector<std::string>& sample_extensions();

// A `width` × `height` file in the format `extension` names (any ASCII case) holding the picture
// `gray` (rows top to bottom, one byte a pixel). Converted back to 8-bit gray, the decoded image
// gives `gray` exactly, except for JPEG, which is lossy (a uniform picture still comes back
// exactly), and PBM, which has only black (gray below 128) and white. HDR and EXR store gray / 255
// as float samples, chosen so the conversion rounds back to the same byte.
//
// The layouts: PNG, PGM, PAM and TGA 8-bit gray; JPEG gray; GIF a 256-entry gray palette; WebP
// lossless RGB; PPM, TIFF, DDS, BMP and QOI 8-bit RGB; ICO one 32-bit bitmap entry; HDR flat RGBE
// scanlines; EXR half RGB with ZIP compression; farbfeld 16-bit RGBA. The formats laid out by hand
// (PNM, TGA, DDS, BMP, ICO, HDR, farbfeld) take a width or height of 0 too.
// Throws std::runtime_error for an unknown extension or a library failure.
std::vector<std::uint8_t> sample_file(std::string_view extension, std::uint32_t width,
                                      std::uint32_t height, std::span<const std::uint8_t> gray);

// The same for a uniform picture of gray `value`.
std::vector<std::uint8_t> sample_file(std::string_view extension, std::uint32_t width,
                                      std::uint32_t height, std::uint8_t value);

}  // namespace halvo::testing
