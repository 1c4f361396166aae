// QOI reading through the public entry, with fixtures encoded by qoi.h's own qoi_encode.
#include <gtest/gtest.h>
#include <qoi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/decode_check.hpp"
#include "support/png_fixture.hpp"

namespace halvo::testing {
namespace {

using image_io::PixelLayout;

// Expects pixels to hold width × height × channels bytes without row padding. qoi_encode gets only
// a pointer and the description, so a shorter vector would be read past its end.
std::vector<std::uint8_t> encode_qoi(const std::vector<std::uint8_t>& pixels, std::uint32_t width,
                                     std::uint32_t height, std::uint8_t channels) {
  const qoi_desc description{width, height, channels, QOI_SRGB};
  // Stays 0 if the encoder fails. The EXPECT below does not stop the function, and the copy is
  // then an empty range instead of a read through a null pointer.
  int size = 0;
  void* encoded = qoi_encode(pixels.data(), &description, &size);
  EXPECT_NE(encoded, nullptr);
  const auto* bytes = static_cast<const std::uint8_t*>(encoded);
  std::vector<std::uint8_t> out(bytes, bytes + size);
  // The encoder hands over a buffer it got from malloc, so it is released with free, and only
  // after its bytes have been copied.
  std::free(encoded);
  return out;
}

// Pixels that use every chunk kind: runs of equal pixels, small and larger differences, repeats
// of earlier colours (the index) and, for RGBA, alpha changes.
std::vector<std::uint8_t> varied_pixels(std::uint32_t width, std::uint32_t height,
                                        std::uint8_t channels) {
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool run = x < width / 3;
      // Outside the left third, red steps by 1 per pixel in rows divisible by 3 and by 37 in the
      // others, wrapping at 256. For x = 10, y = 1 in a 13-wide image, v is 371, so red is 115 and
      // green is 1113 modulo 256 = 89.
      const std::uint32_t v = run ? y : x * (y % 3 == 0 ? 1 : 37) + y;
      pixels.push_back(static_cast<std::uint8_t>(v));
      pixels.push_back(static_cast<std::uint8_t>(run ? 200 : v * 3));
      pixels.push_back(static_cast<std::uint8_t>(x % 4 == 0 ? 10 : 250));
      if (channels == 4) {
        pixels.push_back(static_cast<std::uint8_t>(x % 5 == 0 ? 128 : 255));
      }
    }
  }
  return pixels;
}

struct QoiCase {
  // Becomes the last part of the test's name, so it must be unique in the suite and use only
  // characters GoogleTest accepts there.
  std::string name;
  std::string file_name;
  std::uint32_t width;
  std::uint32_t height;
  std::uint8_t channels;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const QoiCase& c, std::ostream* out) { *out << c.name; }

class QoiLayoutTest : public ::testing::TestWithParam<QoiCase> {};

// QOI is lossless, so the decoded samples must equal the pixels that went into the encoder, byte
// for byte.
TEST_P(QoiLayoutTest, DecodesExactly) {
  const QoiCase& c = GetParam();
  const std::vector<std::uint8_t> pixels = varied_pixels(c.width, c.height, c.channels);

  const image_io::DecodedImage image =
      decoded_or_fail(c.file_name, encode_qoi(pixels, c.width, c.height, c.channels));

  EXPECT_EQ(image.width, c.width);
  EXPECT_EQ(image.height, c.height);
  // ASSERT ends the test on a wrong layout, so samples8 is only read when the samples are known to
  // be 8-bit.
  ASSERT_EQ(image.layout, c.channels == 4 ? PixelLayout::rgba8 : PixelLayout::rgb8);
  const std::span<const std::uint8_t> samples = image.samples8();
  // std::span has no equality operator, hence the copy into a vector.
  EXPECT_EQ(std::vector<std::uint8_t>(samples.begin(), samples.end()), pixels);
}

INSTANTIATE_TEST_SUITE_P(Variants, QoiLayoutTest,
                         ::testing::Values(QoiCase{"Rgb", "a.qoi", 13, 7, 3},
                                           QoiCase{"Rgba", "a.qoi", 13, 7, 4},
                                           QoiCase{"UpperCaseExtension", "A.QOI", 5, 2, 3},
                                           // Runs longer than one chunk's 62 pixels.
                                           QoiCase{"LongRuns", "a.qoi", 300, 4, 4}),
                         [](const auto& info) { return info.param.name; });

// Writes the highest byte first: 20000 is 0x4E20 and becomes 00 00 4E 20. The caller must make
// sure that four bytes exist from at onwards.
void put_big_endian(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }
}

// The header's width and height (bytes 4 to 11) replaced.
std::vector<std::uint8_t> with_size(std::vector<std::uint8_t> bytes, std::uint32_t width,
                                    std::uint32_t height) {
  put_big_endian(bytes, 4, width);
  put_big_endian(bytes, 8, height);
  return bytes;
}

// Takes the vector by value, so the caller's good file stays intact for the next case. The
// position must lie inside the file.
std::vector<std::uint8_t> with_byte(std::vector<std::uint8_t> bytes, std::size_t at,
                                    std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}

// The chunk stream cut short while the 8-byte end marker stays in place.
std::vector<std::uint8_t> chunks_cut_short(std::vector<std::uint8_t> bytes, std::size_t removed) {
  // The header keeps claiming all the pixels. The file must hold at least removed + 8 bytes, or
  // the range would start before the vector.
  bytes.erase(bytes.end() - 8 - static_cast<std::ptrdiff_t>(removed), bytes.end() - 8);
  return bytes;
}

TEST(QoiReader, RefusesBadFilesWithoutPrinting) {
  const std::vector<std::uint8_t> good = encode_qoi(varied_pixels(13, 7, 4), 13, 7, 4);
  // The 20000 × 20000 header also claims far more than the file holds, yet memory_limit is
  // expected, so the limit has to be checked first. For 3000 × 3000, a chunk covers at most 62
  // pixels, so over 145,000 chunk bytes would be needed, while 91 RGBA pixels encode to a few
  // hundred at most.
  const std::vector<RefusalCase> cases = {
      {"a PNG file", foreign_png(), failure::ErrorKind::decoding},
      {"empty", {}, failure::ErrorKind::decoding},
      {"cut in the header", truncated(good, 10), failure::ErrorKind::decoding},
      {"cut in the pixel data", truncated(good, good.size() / 2), failure::ErrorKind::decoding},
      {"end marker cut short", truncated(good, good.size() - 1), failure::ErrorKind::decoding},
      {"pixel data cut short before an intact end marker", chunks_cut_short(good, 20),
       failure::ErrorKind::decoding},
      {"bad magic", with_byte(good, 0, 'Q'), failure::ErrorKind::decoding},
      {"five channels", with_byte(good, 12, 5), failure::ErrorKind::decoding},
      {"unknown colour space", with_byte(good, 13, 2), failure::ErrorKind::decoding},
      {"zero width", with_size(good, 0, 7), failure::ErrorKind::decoding},
      {"header claiming 20000 x 20000 RGBA", with_size(good, 20000, 20000),
       failure::ErrorKind::memory_limit},
      // 9 million pixels need at least 9'000'000 / 62 chunk bytes.
      {"header claiming more pixels than the file can hold", with_size(good, 3000, 3000),
       failure::ErrorKind::decoding},
  };
  expect_all_refused("bad.qoi", cases, "QOI");
  expect_every_prefix_refused("cut.qoi", good, "QOI");
}

}  // namespace
}  // namespace halvo::testing
