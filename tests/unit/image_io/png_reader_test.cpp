/*
 * Passes PNG files built in memory to decode_image and checks that samples keep their stored
 * depth, that damaged files are decoding errors, and that an oversized header runs into the memory
 * limit. encode_png makes the base file, and with_chunk_before_idat emits it again chunk by chunk,
 * either to add transparency or to renew the checksums after a header was patched.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "image_io/image_reader.hpp"
#include "support/png_fixture.hpp"

namespace halvo::image_io {
namespace {

using halvo::testing::be32;
using halvo::testing::encode_png;
using halvo::testing::png_chunk;
using halvo::testing::PngLayout;
using Bytes = std::vector<std::uint8_t>;

// A view, not a copy: the string must outlive it. A temporary passed within a call lasts until the
// end of that full expression.
std::span<const std::uint8_t> as_bytes(const std::string& file) {
  return {reinterpret_cast<const std::uint8_t*>(file.data()), file.size()};
}

std::uint32_t read_be32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // char may be signed, and without the cast a byte such as 0xFF would widen to 0xFFFFFFFF and
    // set all the higher bits.
    value = (value << 8U) | static_cast<std::uint8_t>(bytes[at + i]);
  }
  return value;
}

// Rebuilds a PNG with fresh CRCs, inserting a chunk (when `type` is not empty) right before the
// first IDAT chunk.
std::string with_chunk_before_idat(const std::string& png, const std::string& type,
                                   const std::string& data) {
  constexpr std::size_t signature_size = 8;
  std::string out = png.substr(0, signature_size);
  // An empty type counts as already inserted, which leaves a plain copy with new checksums.
  bool inserted = type.empty();
  // Length, type and checksum take 12 bytes. An IEND chunk is just that, so the bound has to
  // include equality.
  for (std::size_t at = signature_size; at + 12 <= png.size();) {
    const std::uint32_t length = read_be32(png, at);
    const std::string chunk_type = png.substr(at + 4, 4);
    // PNG wants tRNS after the palette and before the image data; this spot meets both.
    if (chunk_type == "IDAT" && !inserted) {
      out += png_chunk(type, data);
      inserted = true;
    }
    out += png_chunk(chunk_type, png.substr(at + 8, length));
    at += 12 + length;
  }
  return out;
}

struct PngCase {
  const char* name;
  PngLayout fixture;
  Bytes stored;  // rows as the PNG stores them (sub-byte samples packed, 16-bit big-endian)
  // Data of the tRNS chunk; empty means that the chunk is left out.
  std::string trns;
  PixelLayout layout;
  std::vector<std::uint32_t> samples;  // expected samples of the decoded image
};

std::vector<std::uint32_t> samples_of(const DecodedImage& image) {
  std::vector<std::uint32_t> values;
  // Widening to 32 bits lets one table hold 8-bit and 16-bit expectations.
  std::visit([&](const auto& samples) {
    for (const auto sample : samples) {
      values.push_back(static_cast<std::uint32_t>(sample));
    }
  }, image.samples);
  return values;
}

TEST(PngReader, DeliversSamplesAtStoredDepth) {
  // Low depths are scaled to the full range: 2-bit samples by 85, so 0, 1, 2, 3 give 0, 85, 170,
  // 255, and 4-bit ones by 17. For gray and RGB, tRNS names one colour in 16-bit values, and only
  // that colour gets alpha 0. For a palette it lists alphas by index, and entries past its end are
  // opaque: 0x80 gives index 0 alpha 128 and index 1 alpha 255. Strings with zero bytes need the
  // explicit length, or they would end early.
  const PngCase cases[] = {
      {"1-bit gray scaled", {4, 1, 0, 1}, {0b1010'0000}, "", PixelLayout::gray8, {255, 0, 255, 0}},
      {"2-bit gray scaled", {4, 1, 0, 2}, {0b00'01'10'11}, "", PixelLayout::gray8,
       {0, 85, 170, 255}},
      {"4-bit gray scaled", {2, 1, 0, 4}, {0x1F}, "", PixelLayout::gray8, {17, 255}},
      {"8-bit gray", {2, 1, 0, 8}, {3, 250}, "", PixelLayout::gray8, {3, 250}},
      {"16-bit gray", {2, 1, 0, 16}, {0x12, 0x34, 0xFF, 0xFE}, "", PixelLayout::gray16,
       {0x1234, 0xFFFE}},
      {"8-bit gray with tRNS", {2, 1, 0, 8}, {3, 250}, std::string("\0\3", 2),
       PixelLayout::gray_alpha8, {3, 0, 250, 255}},
      {"16-bit gray with tRNS", {1, 1, 0, 16}, {0x01, 0x02}, std::string("\1\2", 2),
       PixelLayout::gray_alpha16, {0x0102, 0}},
      {"8-bit RGB", {1, 1, 2, 8}, {1, 2, 3}, "", PixelLayout::rgb8, {1, 2, 3}},
      {"16-bit RGB", {1, 1, 2, 16}, {0, 1, 0, 2, 1, 0}, "", PixelLayout::rgb16, {1, 2, 256}},
      {"8-bit RGB with tRNS", {2, 1, 2, 8}, {1, 2, 3, 4, 5, 6},
       std::string("\0\1\0\2\0\3", 6), PixelLayout::rgba8, {1, 2, 3, 0, 4, 5, 6, 255}},
      {"palette expanded", {2, 1, 3, 8}, {0, 200}, "", PixelLayout::rgb8, {0, 255, 0, 200, 55, 100}},
      {"palette with tRNS", {2, 1, 3, 8}, {0, 1}, std::string("\x80", 1), PixelLayout::rgba8,
       {0, 255, 0, 128, 1, 254, 0, 255}},
      {"8-bit gray + alpha", {1, 1, 4, 8}, {9, 10}, "", PixelLayout::gray_alpha8, {9, 10}},
      {"16-bit gray + alpha", {1, 1, 4, 16}, {1, 0, 0, 1}, "", PixelLayout::gray_alpha16,
       {256, 1}},
      {"8-bit RGBA", {1, 1, 6, 8}, {1, 2, 3, 4}, "", PixelLayout::rgba8, {1, 2, 3, 4}},
      {"16-bit RGBA", {1, 1, 6, 16}, {0, 1, 0, 2, 0, 3, 0, 4}, "", PixelLayout::rgba16,
       {1, 2, 3, 4}},
  };
  for (const PngCase& test : cases) {
    SCOPED_TRACE(test.name);
    std::string file = encode_png(test.fixture, test.stored);
    if (!test.trns.empty()) {
      file = with_chunk_before_idat(file, "tRNS", test.trns);
    }
    const ReadResult image = decode_image("x.png", as_bytes(file));
    ASSERT_TRUE(image.has_value()) << image.error().debug_form();
    EXPECT_EQ(image->width, test.fixture.width);
    EXPECT_EQ(image->height, test.fixture.height);
    EXPECT_EQ(image->layout, test.layout);
    EXPECT_EQ(samples_of(*image), test.samples);
  }
}

TEST(PngReader, RefusesDamagedFilesAsDecodingErrors) {
  const std::string file = encode_png({8, 8, 2, 8}, Bytes(8 * 8 * 3, 77));
  // Cuts to nothing, inside the 8-byte signature, inside the IHDR checksum (bytes 29 to 32), and
  // ahead of the 12-byte IEND, losing the end of the chunk before it as well.
  for (const std::size_t keep : {std::size_t{0}, std::size_t{7}, std::size_t{30}, file.size() - 20}) {
    SCOPED_TRACE(keep);
    const ReadResult image = decode_image("x.png", as_bytes(file.substr(0, keep)));
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().kind, failure::ErrorKind::decoding);
    EXPECT_EQ(image.error().format, "PNG");
  }
  std::string corrupt = file;
  // Signature and IHDR fill bytes 0 to 32, so byte 40 is the last letter of the next chunk's type,
  // which its checksum covers.
  corrupt[40] = static_cast<char>(corrupt[40] ^ 0x55);
  EXPECT_FALSE(decode_image("x.png", as_bytes(corrupt)).has_value());
}

TEST(PngReader, RefusesHugeHeaderBeforeDecoding) {
  // A tiny file whose header claims 20000 × 20000 RGBA 16-bit pixels (3.2 GB).
  std::string file = encode_png({1, 1, 6, 16}, Bytes(8, 0));
  const std::string ihdr("\x00\x00\x4e\x20\x00\x00\x4e\x20", 8);
  // The IHDR data begins at 16, after signature, length and type, with the width and then the
  // height. 0x4E20 is 20000.
  file.replace(16, 8, ihdr);
  // Fix the IHDR CRC so only the size refuses the file.
  file = with_chunk_before_idat(file, "", "");
  const ReadResult image = decode_image("x.png", as_bytes(file));
  ASSERT_FALSE(image.has_value());
  // The single stored pixel cannot fill the claimed size, so getting memory_limit instead of a
  // decoding error shows that the limit is checked first.
  EXPECT_EQ(image.error().kind, failure::ErrorKind::memory_limit) << image.error().debug_form();
}

}  // namespace
}  // namespace halvo::image_io
