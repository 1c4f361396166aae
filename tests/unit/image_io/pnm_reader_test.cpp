/*
 * Feeds small Netpbm files, written out as byte strings, to decode_image and checks the exact
 * pixels or the kind of error that comes back. Tables of good files run through bytes_of and
 * decode_image into has_image, once for 8-bit and once for 16-bit samples. Truncated, corrupted
 * and malformed files go through shared helpers instead, which are told "PNM" as the format. The
 * tests share no state, so their order does not matter, and a new variant usually takes just one
 * more table row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "image_io/image_reader.hpp"
#include "support/decode_check.hpp"
#include "support/image_expectations.hpp"

namespace halvo::testing {
namespace {

using failure::ErrorKind;
using image_io::decode_image;
using image_io::PixelLayout;

// The view carries its own length, so zero bytes inside a std::string survive. A plain literal
// passed here would be measured up to its first zero byte, which is why binary files are built
// with the s suffix. Each char is converted to its unsigned value, so \xFF becomes 255.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// One file and the image it must decode to. Sample is the type of a decoded sample, uint8_t or
// uint16_t, and has to agree with the bit depth of layout.
template <class Sample>
struct GoodCase {
  const char* name;
  const char* file_name;
  // A std::string can hold zero samples such as \x00, where a const char* would lose track of the
  // length.
  std::string file;
  std::uint32_t width;
  std::uint32_t height;
  PixelLayout layout;
  // Decoded samples row by row, the channels of a pixel side by side, after scaling to the full
  // range of Sample.
  std::vector<Sample> samples;
};

// Gray and colour samples with a smaller maxval are expected as value × 255 / maxval, rounded to
// nearest. With maxval 15, 7 gives 7 × 17 = 119. With maxval 100, \x32 is 50 and gives 127.5,
// expected as 128, while \x21 is 33 and gives 84.15, so 84. The file name need not match the
// contents: P6 data named X.PBM must still come out as rgb8.
TEST(PnmReader, DecodesEightBitVariants) {
  using namespace std::string_literals;
  // In the padded raw PBM, \xC0\x7F is 11000000 01111111. The first ten bits are the row, giving
  // two black, seven white and one black pixel, and the last six are padding.
  const std::vector<GoodCase<std::uint8_t>> cases{
      // PBM: a 1 is ink (black), digits may touch, comments anywhere in the header.
      {"plain PBM",
       "x.pbm",
       "P1\n# hand-made\n4 3\n0101\n1010\n0 0 1 1\n",
       4,
       3,
       PixelLayout::gray8,
       {255, 0, 255, 0, 0, 255, 0, 255, 255, 255, 0, 0}},
      // 10 pixels a row in 2 bytes; the 6 padding bits of each row are set and must be ignored.
      {"raw PBM with row padding",
       "x.pbm",
       "P4\n10 2\n\xC0\x7F\x3F\xFF"s,
       10,
       2,
       PixelLayout::gray8,
       {0, 0, 255, 255, 255, 255, 255, 255, 255, 0, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"plain PGM, comment between fields",
       "x.pgm",
       "P2 3 # width\n2\n255\n0 10 255\n128 7 99\n",
       3,
       2,
       PixelLayout::gray8,
       {0, 10, 255, 128, 7, 99}},
      {"plain PGM rescaled from maxval 15",
       "x.pgm",
       "P2\n4 1\n15\n0 1 7 15\n",
       4,
       1,
       PixelLayout::gray8,
       {0, 17, 119, 255}},
      {"raw PGM",
       "x.pgm",
       "P5\n# made by hand\n3 2\n255\n\x00\x01\x02\xFD\xFE\xFF"s,
       3,
       2,
       PixelLayout::gray8,
       {0, 1, 2, 253, 254, 255}},
      {"plain PPM",
       "x.ppm",
       "P3 2 2 255\n255 0 0  0 255 0\n0 0 255  10 20 30\n",
       2,
       2,
       PixelLayout::rgb8,
       {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30}},
      {"raw PPM rescaled from maxval 100",
       "x.ppm",
       "P6 2 1 100\n\x00\x32\x64\x01\x63\x21"s,
       2,
       1,
       PixelLayout::rgb8,
       {0, 128, 255, 3, 252, 84}},
      {"raw PPM through an upper-case PBM extension",
       "X.PBM",
       "P6 1 1 255\n\x01\x02\x03"s,
       1,
       1,
       PixelLayout::rgb8,
       {1, 2, 3}},
      {"PAM GRAYSCALE",
       "x.pam",
       "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\x05\xFA"s,
       2,
       1,
       PixelLayout::gray8,
       {5, 250}},
      {"PAM GRAYSCALE_ALPHA",
       "x.pam",
       "P7\n# comment\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\n"
       "ENDHDR\n\x05\x06\x07\x08"s,
       2,
       1,
       PixelLayout::gray_alpha8,
       {5, 6, 7, 8}},
      {"PAM RGB",
       "x.pam",
       "P7\nWIDTH 1\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n\x01\x02\x03\x04\x05\x06"s,
       1,
       2,
       PixelLayout::rgb8,
       {1, 2, 3, 4, 5, 6}},
      {"PAM RGB_ALPHA",
       "x.pam",
       "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
       "\x01\x02\x03\x04\x05\x06\x07\x08"s,
       2,
       1,
       PixelLayout::rgba8,
       {1, 2, 3, 4, 5, 6, 7, 8}},
      // Unlike PBM, PAM's BLACKANDWHITE has 0 for black and 1 for white.
      {"PAM BLACKANDWHITE",
       "x.pam",
       "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\x00\x01\x00"s,
       3,
       1,
       PixelLayout::gray8,
       {0, 255, 0}},
      {"PAM BLACKANDWHITE_ALPHA",
       "x.pam",
       "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\nENDHDR\n"
       "\x01\x00\x00\x01"s,
       2,
       1,
       PixelLayout::gray_alpha8,
       {255, 0, 0, 255}},
      {"PAM without tuple type, by depth",
       "x.ppm",
       "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nENDHDR\n\x09\x0A"s,
       1,
       1,
       PixelLayout::gray_alpha8,
       {9, 10}},
      {"zero width", "x.pgm", "P5 0 3 255\n", 0, 3, PixelLayout::gray8, {}},
      // An empty image, however many rows it claims, is delivered at once.
      {"zero width, vast height",
       "x.pbm",
       "P4 0 4000000000\n",
       0,
       4000000000U,
       PixelLayout::gray8,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace tells
    // which row failed.
    EXPECT_TRUE(has_image(decode_image(c.file_name, bytes_of(c.file)), c.width, c.height, c.layout,
                          c.samples));
  }
}

// A maxval above 255 selects 16-bit output, scaled to 0..65535. Raw samples then take two bytes,
// high byte first: \x01\xF4 is 500, and 500 × 65535 / 1000 = 32767.5 is expected as 32768. Plain
// samples are decimal text, but 150 of 300 must round to the same 32768.
TEST(PnmReader, DecodesSixteenBitVariants) {
  using namespace std::string_literals;
  const std::vector<GoodCase<std::uint16_t>> cases{
      {"raw PGM, big-endian samples",
       "x.pgm",
       "P5 2 1 65535\n\x12\x34\xFF\xFE"s,
       2,
       1,
       PixelLayout::gray16,
       {0x1234, 0xFFFE}},
      {"raw PGM rescaled from maxval 1000",
       "x.pgm",
       "P5 3 1 1000\n\x00\x00\x01\xF4\x03\xE8"s,
       3,
       1,
       PixelLayout::gray16,
       {0, 32768, 65535}},
      {"plain PGM rescaled from maxval 300",
       "x.pgm",
       "P2 3 1 300\n0 150 300\n",
       3,
       1,
       PixelLayout::gray16,
       {0, 32768, 65535}},
      {"plain PPM",
       "x.ppm",
       "P3 1 1 65535\n1 256 65535\n",
       1,
       1,
       PixelLayout::rgb16,
       {1, 256, 65535}},
      {"PAM RGB_ALPHA",
       "x.pam",
       "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
       "\x01\x02\x03\x04\x05\x06\x07\x08"s,
       1,
       1,
       PixelLayout::rgba16,
       {0x0102, 0x0304, 0x0506, 0x0708}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(has_image(decode_image(c.file_name, bytes_of(c.file)), c.width, c.height, c.layout,
                          c.samples));
  }
}

// The three files are raw and end with their last sample byte, so a shorter prefix always lacks
// something the image needs. A plain file would not do here, as it can lose its final newline and
// still hold all its samples.
TEST(PnmReader, EveryTruncationIsADecodingError) {
  using namespace std::string_literals;
  expect_every_prefix_refused("x.ppm", bytes_of("P6\n2 1\n255\n\x01\x02\x03\x04\x05\x06"s), "PNM");
  // A row of 10 pixels takes 2 bytes, so dropping just the last byte already loses the last two
  // pixels of the second row.
  expect_every_prefix_refused("x.pbm", bytes_of("P4 10 2\n\xC0\x7F\x3F\xFF"s), "PNM");
  expect_every_prefix_refused(
      "x.pam", bytes_of("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x07"s), "PNM");
}

// A changed byte need not make a file bad: in the P6 file with maxval 255 a sample byte may take
// any value. A refusal can therefore not be demanded for each change, as it is for truncated
// files.
TEST(PnmReader, SurvivesCorruptBytes) {
  using namespace std::string_literals;
  // The braced list lives until the loop ends, so holding its strings by reference is valid.
  for (
      const std::string& file :
      {"P6\n2 1\n255\n\x01\x02\x03\x04\x05\x06"s, "P5 2 1 1000\n\x00\x01\x03\xE8"s,
       "P2 2 1 15\n# c\n3 15\n"s, "P1 3 1\n0 1 0\n"s, "P4 10 1\n\xC0\x7F"s,
       "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n\x07\x08"s}) {
    SCOPED_TRACE(file);
    expect_survives_corruption("x.ppm", bytes_of(file), "PNM");
  }
}

TEST(PnmReader, RefusesBadFiles) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string file;
    // Separates contents that are malformed or incomplete (decoding) from a header whose image
    // would be too large to decode (memory_limit).
    ErrorKind kind;
  };
  // Several values sit just past a limit: \x65 is 101 against maxval 100, \x03\xE9 is 1001 against
  // 1000, and 65536 is one over the largest maxval. The files expected to give memory_limit hold
  // no pixel bytes at all, so the limit has to be checked before the length of the data. A 3000 ×
  // 3000 gray image needs 9,000,000 bytes, which is within the limit, so there the missing data
  // decides.
  const std::vector<Case> cases{
      {"empty file", "", ErrorKind::decoding},
      {"unknown kind", "P8\n1 1\n255\n\x00"s, ErrorKind::decoding},
      {"not Netpbm", "GIF89a", ErrorKind::decoding},
      {"width beyond 32 bits", "P5 99999999999 1 255\n\x00"s, ErrorKind::decoding},
      {"raw header without its separator", "P5 1 1 255", ErrorKind::decoding},
      {"raw sample above maxval", "P5 2 1 100\n\x32\x65"s, ErrorKind::decoding},
      {"plain sample above maxval", "P2 2 1 100\n50 101\n", ErrorKind::decoding},
      {"16-bit sample above maxval", "P5 1 1 1000\n\x03\xE9"s, ErrorKind::decoding},
      {"maxval 0", "P5 1 1 0\n\x00"s, ErrorKind::decoding},
      {"maxval above 65535", "P5 1 1 65536\n\x00\x00"s, ErrorKind::decoding},
      {"bad character in a plain bitmap", "P1 2 1\n0 2\n", ErrorKind::decoding},
      {"letters among plain samples", "P2 2 1 255\n1 x\n", ErrorKind::decoding},
      {"plain samples missing", "P2 3 1 255\n1 2\n", ErrorKind::decoding},
      {"PAM unknown tuple type",
       "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n\x00\x00\x00\x00"s,
       ErrorKind::decoding},
      {"PAM depth not matching its tuple type",
       "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n\x00\x00\x00\x00"s,
       ErrorKind::decoding},
      {"PAM BLACKANDWHITE with maxval 255",
       "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\x00"s,
       ErrorKind::decoding},
      {"PAM depth 5 without tuple type",
       "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n\x00\x00\x00\x00\x00"s,
       ErrorKind::decoding},
      {"PAM without WIDTH", "P7\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x00"s,
       ErrorKind::decoding},
      {"PAM unknown keyword", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nCOLOUR 3\nENDHDR\n\x00"s,
       ErrorKind::decoding},
      {"PAM without ENDHDR", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n", ErrorKind::decoding},
      // 20000 × 20000 × 3 bytes: refused from the header alone.
      {"raw header over the decoding limit", "P6 20000 20000 255\n", ErrorKind::memory_limit},
      {"PAM header over the decoding limit",
       "P7\nWIDTH 20000\nHEIGHT 20000\nDEPTH 4\nMAXVAL 65535\nENDHDR\n", ErrorKind::memory_limit},
      {"plain header over the decoding limit", "P3 20000 20000 255\n", ErrorKind::memory_limit},
      // Within the limit, but far more pixels than the file holds.
      {"raw header claiming more than the file", "P5 3000 3000 255\n\x00\x00"s,
       ErrorKind::decoding},
      {"plain header claiming more than the file", "P2 3000 3000 255\n0 0 0\n",
       ErrorKind::decoding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused("x.pgm", bytes_of(c.file), c.kind, "PNM");
  }
}

}  // namespace
}  // namespace halvo::testing
