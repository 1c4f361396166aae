/*
 * Builds PNG files and single chunks in memory, and gray test images to fill them. encode_png
 * drives libspng and returns the whole file as a string; the two write helpers choose a colour
 * type at depth 8 and pass that string to write_file. tissue_texture is independent of PNG and
 * gives one byte a pixel, the form write_gray_png takes.
 */
#include "support/png_fixture.hpp"

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>

#include "support/tool_run.hpp"

namespace halvo::testing {

std::string be32(std::uint32_t value) {
  // Each cast keeps the low byte of its shifted value: 258 gives the bytes 0, 0, 1, 2.
  return {static_cast<char>(value >> 24U), static_cast<char>(value >> 16U),
          static_cast<char>(value >> 8U), static_cast<char>(value)};
}

std::string png_chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  // The length counts the data alone, so a chunk with a four-letter type and no data is 12 bytes
  // long and starts with a zero length.
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
}

std::string encode_png(const PngLayout& fixture, const std::vector<std::uint8_t>& samples) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                          &spng_ctx_free);
  // Has to be set before encoding: spng_get_png_buffer below returns the internal buffer this
  // option asks for.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr header{};
  header.width = fixture.width;
  header.height = fixture.height;
  header.color_type = fixture.colour_type;
  header.bit_depth = fixture.bit_depth;
  spng_set_ihdr(ctx.get(), &header);
  if (fixture.colour_type == 3) {
    // A palette where entry i is (i, 255 - i, i / 2).
    spng_plte palette{};
    // With 256 entries, every index an 8-bit sample can hold has a colour.
    palette.n_entries = 256;
    for (std::uint32_t i = 0; i < 256; ++i) {
      palette.entries[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                            static_cast<std::uint8_t>(i / 2), 0};
    }
    spng_set_plte(ctx.get(), &palette);
  }
  // The raw format takes the rows in the header's own layout, without conversion; finalizing adds
  // the end chunk, which completes the file.
  const int code = spng_encode_image(ctx.get(), samples.data(), samples.size(), SPNG_FMT_RAW,
                                     SPNG_ENCODE_FINALIZE);
  if (code != 0) {
    throw std::runtime_error(std::string("spng encode: ") + spng_strerror(code));
  }
  std::size_t length = 0;
  int error = 0;
  // libspng hands the buffer over to the caller, so it is freed here, even if copying it into the
  // string throws.
  std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(ctx.get(), &length, &error),
                                                     &std::free);
  if (!buffer) {
    throw std::runtime_error("spng buffer");
  }
  return std::string(static_cast<const char*>(buffer.get()), length);
}

void write_gray_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                    const std::vector<std::uint8_t>& gray) {
  write_file(path, encode_png({width, height, 0, 8}, gray));
}

void write_rgb_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                   const std::vector<std::uint8_t>& rgb) {
  write_file(path, encode_png({width, height, 2, 8}, rgb));
}

std::vector<std::uint8_t> tissue_texture(std::uint32_t width, std::uint32_t height,
                                         std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<float> field(std::size_t{width} * height, 0.0F);
  // One blob for every 180 pixels, but at least 4: 120 x 120 gives 80.
  const std::uint32_t cells = std::max<std::uint32_t>(4, width * height / 180);
  std::uniform_real_distribution<float> x_at(0.0F, static_cast<float>(width));
  std::uniform_real_distribution<float> y_at(0.0F, static_cast<float>(height));
  std::uniform_real_distribution<float> radius_of(1.5F, 5.0F);
  std::uniform_real_distribution<float> stain_of(0.3F, 1.0F);
  for (std::uint32_t cell = 0; cell < cells; ++cell) {
    // The four draws stand in separate statements to fix their order. Reordering, adding or
    // dropping one changes the texture of every seed, and with it the tests built on a certain
    // seed.
    const float cx = x_at(random);
    const float cy = y_at(random);
    const float radius = radius_of(random);
    const float stain = stain_of(random);
    // The blob is cut just past twice its radius, where exp(-4) leaves about 2% of its stain. A
    // radius of 3 gives a reach of 7.
    const int reach = static_cast<int>(radius * 2.0F) + 1;
    for (int dy = -reach; dy <= reach; ++dy) {
      for (int dx = -reach; dx <= reach; ++dx) {
        const int x = static_cast<int>(cx) + dx;
        const int y = static_cast<int>(cy) + dy;
        if (x < 0 || y < 0 || x >= static_cast<int>(width) || y >= static_cast<int>(height)) {
          continue;
        }
        const float distance2 = static_cast<float>(dx * dx + dy * dy);
        field[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)] +=
            stain * std::exp(-distance2 / (radius * radius));
      }
    }
  }
  std::vector<std::uint8_t> gray(field.size());
  std::uniform_int_distribution<int> grain(-6, 6);
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Overlapping blobs can add up to more than 1, so the stain is capped: bare background is 235
    // and full stain 45, each moved by up to 6 by the grain.
    const float value = 235.0F - 190.0F * std::min(field[i], 1.0F) + static_cast<float>(grain(random));
    gray[i] = static_cast<std::uint8_t>(std::clamp(value, 0.0F, 255.0F));
  }
  return gray;
}

}  // namespace halvo::testing
