#pragma once

// PNG fixtures encoded with libspng, so tests know every pixel they feed the tool.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halvo::testing {

struct PngLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t colour_type = 0;  // 0 gray, 2 RGB, 3 palette, 4 gray + alpha, 6 RGBA
  std::uint8_t bit_depth = 8;
};

// Encodes `samples` (rows packed as the PNG stores them, 16-bit samples big-endian) as a PNG file.
std::string encode_png(const PngLayout& fixture, const std::vector<std::uint8_t>& samples);

// A 32-bit big-endian number as PNG stores lengths and checksums.
std::string be32(std::uint32_t value);

// One PNG chunk: length, type, data and the CRC over type and data.
std::string png_chunk(const std::string& type, const std::string& data);

// Writes an 8-bit gray or RGB PNG file.
void write_gray_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                    const std::vector<std::uint8_t>& gray);
void write_rgb_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                   const std::vector<std::uint8_t>& rgb);

// A tissue-like gray texture (smooth blobs of stained cells on a bright background), the same for
// the same seed.
std::vector<std::uint8_t> tissue_texture(std::uint32_t width, std::uint32_t height,
                                         std::uint32_t seed);

}  // namespace halvo::testing
