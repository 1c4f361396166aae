/*
 * Checks farbfeld decoding through decode_image with files assembled byte by byte in memory. A
 * well-formed file is the 8-byte magic, a big-endian width and height, then four big-endian 16-bit
 * samples per pixel, and decoded samples are compared with the numbers written. The refusal tests
 * reuse the same layout with a wrong magic, a cut, or sizes the data can't back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "image_io/image_reader.hpp"
#include "support/byte_builder.hpp"
#include "support/decode_check.hpp"
#include "support/image_expectations.hpp"

namespace halvo::testing {
namespace {

using failure::ErrorKind;
using image_io::decode_image;
using image_io::PixelLayout;

// A 2 × 2 farbfeld image: samples that differ in both bytes, so a byte-order slip shows.
std::vector<std::uint8_t> two_by_two() {
  ByteBuilder file;
  file.text("farbfeld").u32_be(2).u32_be(2);
  // Sixteen samples are four pixels of four channels, so the file is 16 header bytes plus 32
  // sample bytes.
  for (const std::uint32_t sample :
       {0x0102, 0x0304, 0x0506, 0xFFFF, 0x0000, 0x8000, 0x7FFF, 0x1234, 0xABCD, 0x00FF, 0xFF00,
        0x0001, 0x1000, 0x2000, 0x3000, 0x4000}) {
    file.u16_be(sample);
  }
  return file;
}

TEST(FarbfeldReader, DeliversSixteenBitRgbaAsStored) {
  const std::vector<std::uint16_t> expected{0x0102, 0x0304, 0x0506, 0xFFFF, 0x0000, 0x8000,
                                            0x7FFF, 0x1234, 0xABCD, 0x00FF, 0xFF00, 0x0001,
                                            0x1000, 0x2000, 0x3000, 0x4000};
  for (const char* name : {"x.ff", "x.FF"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(has_image(decode_image(name, two_by_two()), 2, 2, PixelLayout::rgba16, expected));
  }
}

TEST(FarbfeldReader, ZeroWidthGivesAnImageWithoutPixels) {
  // A zero width is not an error: 0 × 7 pixels need no sample bytes, so the 16-byte header is the
  // whole file and the height of 7 is still reported.
  const std::vector<std::uint8_t> file = ByteBuilder().text("farbfeld").u32_be(0).u32_be(7);
  EXPECT_TRUE(has_image(decode_image("x.ff", file), 0, 7, PixelLayout::rgba16,
                        std::vector<std::uint16_t>{}));
}

TEST(FarbfeldReader, EveryTruncationIsADecodingError) {
  expect_every_prefix_refused("x.ff", two_by_two(), "farbfeld");
}

TEST(FarbfeldReader, SurvivesCorruptBytes) {
  expect_survives_corruption("x.ff", two_by_two(), "farbfeld");
}

TEST(FarbfeldReader, RefusesBadFiles) {
  // The bad-magic case carries one whole pixel, so only its last letter can cause the refusal. The
  // largest header values ask for about 2^67 bytes, more than 64 bits hold, and must still count
  // as over the limit.
  const std::vector<RefusalCase> cases{
      {"bad magic", ByteBuilder().text("farbfelt").u32_be(1).u32_be(1).repeat(0, 8),
       ErrorKind::decoding},
      // 20000 × 20000 × 8 bytes: refused from the header, before the missing pixels matter.
      {"over the decoding limit", ByteBuilder().text("farbfeld").u32_be(20000).u32_be(20000),
       ErrorKind::memory_limit},
      {"largest header values",
       ByteBuilder().text("farbfeld").u32_be(0xFFFFFFFF).u32_be(0xFFFFFFFF),
       ErrorKind::memory_limit},
      // Within the limit but far more pixels than the file holds.
      {"claims more than the file", ByteBuilder().text("farbfeld").u32_be(4000).u32_be(4000),
       ErrorKind::decoding},
  };
  expect_all_refused("x.ff", cases, "farbfeld");
}

}  // namespace
}  // namespace halvo::testing
