// TIFF reading through the public entry. Every fixture is written by libtiff to a temporary file
// from samples made here, so the pixels to expect are known exactly.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "support/decode_check.hpp"
#include "support/png_fixture.hpp"
#include "support/tool_run.hpp"

namespace halvo::testing {
namespace {

using image_io::PixelLayout;
using Samples =
    std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<float>>;

// One page: its tags and its samples, rows packed as a contiguous TIFF stores them (samples of
// 16 and 32 bits in host order, as libtiff takes them).
struct TiffPage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Bits of one sample, not of a whole pixel.
  std::uint16_t bits = 8;
  // Samples per pixel, with the extra ones included: RGB with alpha is 4 and names one entry in
  // extra_samples.
  std::uint16_t samples = 1;
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  std::uint16_t sample_format = SAMPLEFORMAT_UINT;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t compression = COMPRESSION_NONE;
  std::vector<std::uint16_t> extra_samples;  // types of the samples after the colour
  // Ignored when tile_side is set.
  std::uint32_t rows_per_strip = 2;
  // TIFF wants tile sides that are multiples of 16.
  std::uint32_t tile_side = 0;            // 0: strips
  // Needs 3 * 2^bits entries, because libtiff takes 2^bits values from each of the three pointers
  // it is given.
  std::vector<std::uint16_t> colour_map;  // red, green, blue entries one after the other
  // Pixel by pixel even when planar is separate; plane_bytes splits it while writing. Empty means
  // that the page claims a size but has no pixel data.
  std::vector<std::uint8_t> raw;
};

// Rounds up to whole bytes, as each TIFF row starts on a byte: 5 pixels of 2 bits are 10 bits and
// take 2 bytes. The samples argument is the count within one plane, so it is 1 for separate
// planes. Widening the width first keeps the product out of 32-bit arithmetic.
std::size_t row_bytes(const TiffPage& page, std::uint16_t samples) {
  return (std::size_t{page.width} * samples * page.bits + 7) / 8;
}

// The samples of plane `plane` alone (depths of 8 bits and more), or all of them when contiguous.
std::vector<std::uint8_t> plane_bytes(const TiffPage& page, std::uint16_t plane) {
  if (page.planar == PLANARCONFIG_CONTIG) {
    return page.raw;
  }
  // Samples must fill whole bytes: at 4 bits this would be 0 and the loop below would never
  // advance.
  const std::size_t sample_size = page.bits / 8;
  std::vector<std::uint8_t> out;
  // Starts at the plane's first sample and steps one whole pixel. For plane 2 of 16-bit RGBA that
  // is offset 4 and a step of 8, so bytes 4 and 5, then 12 and 13, and so on.
  for (std::size_t i = plane * sample_size; i < page.raw.size(); i += page.samples * sample_size) {
    out.insert(out.end(), page.raw.begin() + static_cast<std::ptrdiff_t>(i),
               page.raw.begin() + static_cast<std::ptrdiff_t>(i + sample_size));
  }
  return out;
}

// Must run before any strip or tile of the page is written, as libtiff fixes the layout at the
// first write. Bits and samples per pixel come before the tags that depend on them: libtiff checks
// the number of extra samples against the one and sizes the colour map from the other.
void set_tags(TIFF* tiff, const TiffPage& page) {
  // TIFFSetField is variadic and converts nothing, so the members have the widths libtiff reads
  // for these tags: 32 bits for the dimensions, 16 for the others up to the compression.
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, page.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, page.samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, page.photometric);
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, page.sample_format);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, page.planar);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, page.compression);
  if (!page.extra_samples.empty()) {
    // This tag takes a count and then a pointer, and the count is read as a 16-bit value, hence
    // the cast.
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(page.extra_samples.size()),
                 page.extra_samples.data());
  }
  if (!page.colour_map.empty()) {
    // One third of the list per channel: with 768 values, green starts at 256 and blue at 512.
    const std::size_t entries = page.colour_map.size() / 3;
    TIFFSetField(tiff, TIFFTAG_COLORMAP, page.colour_map.data(), page.colour_map.data() + entries,
                 page.colour_map.data() + 2 * entries);
  }
  // A page is either tiled or in strips, and setting the tile size is what makes libtiff treat it
  // as tiled.
  if (page.tile_side != 0) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, page.tile_side);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, page.tile_side);
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, page.rows_per_strip);
  }
}

// The bytes are those of one plane, rows packed without gaps between them, and samples_per_plane
// must describe that same plane or the stride comes out wrong.
void write_strips(TIFF* tiff, const TiffPage& page, std::uint16_t plane,
                  const std::vector<std::uint8_t>& bytes, std::uint16_t samples_per_plane) {
  const std::size_t stride = row_bytes(page, samples_per_plane);
  for (std::uint32_t row = 0; row < page.height; row += page.rows_per_strip) {
    // The last strip holds just the rows left over: 3 rows in strips of 2 give strips of 2 and 1.
    const std::uint32_t rows = std::min(page.rows_per_strip, page.height - row);
    // libtiff takes a non-const buffer, so it gets a copy and the fixture's own bytes stay as they
    // are.
    std::vector<std::uint8_t> strip(
        bytes.begin() + static_cast<std::ptrdiff_t>(row * stride),
        bytes.begin() + static_cast<std::ptrdiff_t>((row + rows) * stride));
    // The strip number counts through the planes one after the other: with 2 strips per plane, row
    // 2 of plane 1 is strip 1 + 2 = 3. The call returns the bytes written, or -1 on failure.
    EXPECT_GE(TIFFWriteEncodedStrip(tiff, TIFFComputeStrip(tiff, row, plane), strip.data(),
                                    static_cast<tmsize_t>(strip.size())),
              0);
  }
}

void write_tiles(TIFF* tiff, const TiffPage& page, std::uint16_t plane,
                 const std::vector<std::uint8_t>& bytes, std::uint16_t samples_per_plane) {
  // Whole bytes per pixel are assumed, so packed depths such as 1 or 4 bits cannot be tiled here.
  const std::size_t pixel_size = std::size_t{samples_per_plane} * page.bits / 8;
  const std::size_t stride = page.width * pixel_size;
  const std::uint32_t side = page.tile_side;
  for (std::uint32_t top = 0; top < page.height; top += side) {
    for (std::uint32_t left = 0; left < page.width; left += side) {
      // A tile is written at full size even at the image's edge, and the part outside stays zero.
      // At 20 x 18 with a side of 16, the right tiles hold 4 real columns and the bottom ones 2
      // real rows.
      std::vector<std::uint8_t> tile(side * side * pixel_size, 0);
      for (std::uint32_t y = top; y < std::min(top + side, page.height); ++y) {
        const std::uint32_t columns = std::min(side, page.width - left);
        // The two sides have different strides: a tile row is side pixels long, an image row
        // page.width pixels. Copying just the real columns keeps the read inside the row.
        std::memcpy(&tile[(y - top) * side * pixel_size], &bytes[y * stride + left * pixel_size],
                    columns * pixel_size);
      }
      // The 0 is the depth coordinate, unused for flat images; the plane comes after it.
      EXPECT_GE(TIFFWriteEncodedTile(tiff, TIFFComputeTile(tiff, left, top, 0, plane), tile.data(),
                                     static_cast<tmsize_t>(tile.size())),
                0);
    }
  }
}

// Writes the pages with libtiff. A page without samples gets a one-byte first strip, so that its
// directory is complete while its header claims whatever size it likes.
std::vector<std::uint8_t> write_tiff(const std::vector<TiffPage>& pages) {
  // Has to stay in scope until the file has been read back.
  const TempDir dir;
  const std::string path = (dir / "fixture.tif").string();
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(tiff, nullptr);
  for (const TiffPage& page : pages) {
    set_tags(tiff, page);
    const bool separate = page.planar == PLANARCONFIG_SEPARATE;
    // RGBA in separate planes makes 4 passes with 1 sample each; contiguous RGBA makes one pass
    // with 4.
    const std::uint16_t planes = separate ? page.samples : 1;
    const std::uint16_t samples_per_plane = separate ? 1 : page.samples;
    if (page.raw.empty()) {
      std::uint8_t stub = 0;
      // A raw write stores the byte as it is, without encoding it or asking for a full strip, so a
      // huge claimed size costs one byte on disk.
      EXPECT_EQ(TIFFWriteRawStrip(tiff, 0, &stub, 1), 1);
    }
    // The second condition leaves a page without samples at its stub strip.
    for (std::uint16_t plane = 0; plane < planes && !page.raw.empty(); ++plane) {
      const std::vector<std::uint8_t> bytes = plane_bytes(page, plane);
      if (page.tile_side != 0) {
        write_tiles(tiff, page, plane, bytes, samples_per_plane);
      } else {
        write_strips(tiff, page, plane, bytes, samples_per_plane);
      }
    }
    // Ends the page and starts an empty directory, so the next page's tags do not mix with this
    // one's.
    EXPECT_NE(TIFFWriteDirectory(tiff), 0);
  }
  // Closing flushes what libtiff still buffers, so it has to come before the file is read.
  TIFFClose(tiff);
  const std::string bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

// Copies the values as they lie in memory, which gives host byte order; 15 samples of 16 bits
// become 30 bytes. T must be trivially copyable for memcpy to be valid.
template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// n samples v(i) of type T.
template <class T, class F>
std::vector<T> make_samples(std::size_t n, F v) {
  std::vector<T> out;
  for (std::size_t i = 0; i < n; ++i) {
    // v may compute in a wider type than T. The cast does not clamp, so v has to keep its results
    // within T's range.
    out.push_back(static_cast<T>(v(i)));
  }
  return out;
}

// The fields not given keep their defaults: unsigned samples, contiguous, uncompressed, in strips
// of 2 rows. Callers change what they need on the returned page.
TiffPage page_of(std::uint32_t width, std::uint32_t height, std::uint16_t bits,
                 std::uint16_t samples, std::uint16_t photometric, std::vector<std::uint8_t> raw) {
  TiffPage page;
  page.width = width;
  page.height = height;
  page.bits = bits;
  page.samples = samples;
  page.photometric = photometric;
  page.raw = std::move(raw);
  return page;
}

struct LayoutCase {
  // Also becomes the test's name, so it must be unique in the suite and hold just letters and
  // digits.
  std::string name;
  std::vector<TiffPage> pages;
  PixelLayout layout;
  // Comparing variants compares the held type first, so equal numbers delivered as 16-bit instead
  // of 8-bit samples still fail.
  Samples expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the name on a failure instead of
// dumping the object's bytes.
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class TiffLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// The expected size comes from the first page's own tags, while layout and samples come from the
// case, since the delivered form can differ from the stored one.
TEST_P(TiffLayoutTest, DeliversTheFirstPageAtItsDepth) {
  const LayoutCase& c = GetParam();
  const image_io::DecodedImage image = decoded_or_fail("scan.tif", write_tiff(c.pages));

  EXPECT_EQ(image.width, c.pages[0].width);
  EXPECT_EQ(image.height, c.pages[0].height);
  EXPECT_EQ(image.layout, c.layout);
  EXPECT_EQ(image.samples, c.expected);
}

// Sizes: 5 x 3 with strips of 2 rows, so the last strip is short; 20 x 18 with 16 x 16 tiles, so
// the right and bottom tiles are partly outside the image.
constexpr std::uint32_t w = 5;
constexpr std::uint32_t h = 3;
// 15 pixels. The odd width leaves unused bits at the end of packed rows: 5 pixels of 1 bit leave
// 3, so a reader that ran on across rows would go wrong from the second row.
constexpr std::size_t n = std::size_t{w} * h;

// 11, 48, 85 and so on. The factor is odd, so 256 samples pass before a value repeats, and a
// swapped or shifted sample shows up.
std::vector<std::uint8_t> eight_bit(std::size_t count) {
  return make_samples<std::uint8_t>(count, [](std::size_t i) { return (i * 37 + 11) % 256; });
}
// Starts 7, 4106, 8205. Both bytes of the values vary, so a wrong byte order or a lost low byte
// would be noticed.
std::vector<std::uint16_t> sixteen_bit(std::size_t count) {
  return make_samples<std::uint16_t>(count, [](std::size_t i) { return (i * 4099 + 7) % 65536; });
}

// Builds a page of 8-bit or 16-bit samples in which the decoder should keep the first
// delivered_samples of each pixel and change nothing else.
LayoutCase integer_case(std::string name, std::uint16_t bits, std::uint16_t samples,
                        std::uint16_t photometric, std::vector<std::uint16_t> extras,
                        PixelLayout layout, std::uint16_t delivered_samples) {
  TiffPage page = page_of(w, h, bits, samples, photometric, {});
  page.extra_samples = std::move(extras);
  const std::size_t count = n * samples;
  Samples expected;
  if (bits == 16) {
    const std::vector<std::uint16_t> values = sixteen_bit(count);
    page.raw = bytes_of(values);
    std::vector<std::uint16_t> kept;
    for (std::size_t i = 0; i < count; ++i) {
      // i % samples is the position within the pixel. With 5 stored and 4 delivered, samples 4, 9,
      // 14 and so on are dropped; with 2 and 1, just the gray values remain.
      if (i % samples < delivered_samples) {
        kept.push_back(values[i]);
      }
    }
    expected = kept;
  } else {
    // Any depth other than 16 lands here and gets one byte per sample, so callers pass 8 or 16.
    page.raw = eight_bit(count);
    std::vector<std::uint8_t> kept;
    for (std::size_t i = 0; i < count; ++i) {
      if (i % samples < delivered_samples) {
        kept.push_back(page.raw[i]);
      }
    }
    expected = kept;
  }
  return {std::move(name), {page}, layout, expected};
}

// Gray of 1, 2 or 4 bits: pixel i has level i % levels, packed from the high bit, each row
// starting on a byte; delivered stretched to 8 bits (inverted for MinIsWhite).
LayoutCase packed_gray_case(std::string name, std::uint16_t bits, std::uint16_t photometric) {
  const std::uint32_t levels = 1U << bits;
  // Divides exactly for these depths: 255 for 1 bit, 85 for 2 and 17 for 4, so the top level lands
  // on 255.
  const std::uint32_t step = 255 / (levels - 1);
  TiffPage page = page_of(w, h, bits, 1, photometric, {});
  std::vector<std::uint8_t> expected;
  for (std::uint32_t y = 0; y < h; ++y) {
    // Starts from zeros because the pixels are ORed in; the bits after the last pixel stay 0.
    std::vector<std::uint8_t> row(row_bytes(page, 1), 0);
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t level = (y * w + x) % levels;
      const std::size_t bit = std::size_t{x} * bits;
      // Shifts the level so that the first pixel takes the highest bits. At 2 bits, x = 1 is
      // shifted by 4 in byte 0, and x = 4 starts at bit 8, so it is shifted by 6 in byte 1.
      row[bit / 8] |= static_cast<std::uint8_t>(level << (8 - bits - bit % 8));
      // The file keeps the level as it is and just the expectation is inverted: at 4 bits, level 3
      // in a MinIsWhite page becomes 12, delivered as 12 * 17 = 204.
      const std::uint32_t black_based =
          photometric == PHOTOMETRIC_MINISWHITE ? levels - 1 - level : level;
      expected.push_back(static_cast<std::uint8_t>(black_based * step));
    }
    page.raw.insert(page.raw.end(), row.begin(), row.end());
  }
  return {std::move(name), {page}, PixelLayout::gray8, expected};
}

// Whole-byte depths are inverted against the full range: the first 8-bit sample, 11, is expected
// as 244, and the first 16-bit one, 7, as 65528.
LayoutCase min_is_white_case(std::string name, std::uint16_t bits) {
  if (bits == 16) {
    const std::vector<std::uint16_t> values = sixteen_bit(n);
    return {std::move(name),
            {page_of(w, h, 16, 1, PHOTOMETRIC_MINISWHITE, bytes_of(values))},
            PixelLayout::gray16,
            make_samples<std::uint16_t>(n, [&](std::size_t i) { return 65535 - values[i]; })};
  }
  const std::vector<std::uint8_t> values = eight_bit(n);
  return {std::move(name),
          {page_of(w, h, 8, 1, PHOTOMETRIC_MINISWHITE, values)},
          PixelLayout::gray8,
          make_samples<std::uint8_t>(n, [&](std::size_t i) { return 255 - values[i]; })};
}

// A palette of 2^bits entries, entry e = (e·a, e·b, e·c) scaled as given; pixel i uses entry
// i % entries.
LayoutCase palette_case(std::string name, std::uint16_t bits, std::uint16_t map_step,
                        std::uint16_t delivered_step) {
  const std::size_t entries = std::size_t{1} << bits;
  TiffPage page = page_of(w, h, bits, 1, PHOTOMETRIC_PALETTE, {});
  // Factors for red, green and blue. They are odd and the number of entries is a power of two, so
  // each channel takes every level once.
  const std::array<std::size_t, 3> factors = {1, 3, 7};
  for (const std::size_t f : factors) {
    for (std::size_t e = 0; e < entries; ++e) {
      // The outer loop runs over channels, which gives the order the tag needs: the reds, then the
      // greens, then the blues. The remainder is taken before scaling, so the largest value is
      // (entries - 1) * map_step, 65535 for 8 bits with 257 and 60000 for 2 bits with 20000.
      page.colour_map.push_back(static_cast<std::uint16_t>((e * f) % entries * map_step));
    }
  }
  std::vector<std::uint16_t> expected;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::vector<std::uint8_t> row(row_bytes(page, 1), 0);
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t entry = (y * w + x) % entries;
      const std::size_t bit = std::size_t{x} * bits;
      row[bit / 8] |= static_cast<std::uint8_t>(entry << (8 - bits - bit % 8));
      for (const std::size_t f : factors) {
        // The same formula as the map, but with the three channels side by side per pixel. The
        // steps differ just for the map of 8-bit values: entry 15 has red 15 * 17 = 255 in the
        // file and is delivered as 255 * 257 = 65535.
        expected.push_back(static_cast<std::uint16_t>((entry * f) % entries * delivered_step));
      }
    }
    page.raw.insert(page.raw.end(), row.begin(), row.end());
  }
  return {std::move(name), {page}, PixelLayout::rgb16, expected};
}

// Runs from -0.25 past 1, reaching 1.15 at the 15th value, so a decoder that clamped floats to
// 0..1 would fail.
std::vector<float> float_values(std::size_t count) {
  return make_samples<float>(count,
                             [](std::size_t i) { return -0.25F + 0.1F * static_cast<float>(i); });
}

LayoutCase float_case(std::string name, std::uint16_t samples, std::uint16_t photometric,
                      std::vector<std::uint16_t> extras, PixelLayout layout) {
  const std::vector<float> values = float_values(n * samples);
  TiffPage page = page_of(w, h, 32, samples, photometric, bytes_of(values));
  page.sample_format = SAMPLEFORMAT_IEEEFP;
  page.extra_samples = std::move(extras);
  // RGB and RGBA floats are expected back unchanged; gray goes on to be widened to three channels.
  if (photometric == PHOTOMETRIC_RGB) {
    return {std::move(name), {page}, layout, values};
  }
  std::vector<float> expected;  // gray repeated in R, G and B, alpha after
  for (std::size_t i = 0; i < n; ++i) {
    // For gray with alpha, the first pixel is stored as about -0.25, -0.15 and expected as -0.25
    // three times, then -0.15.
    expected.insert(expected.end(), 3, values[i * samples]);
    if (samples == 2) {
      expected.push_back(values[i * samples + 1]);
    }
  }
  return {std::move(name), {page}, layout, expected};
}

// Inks with 0 = none: C, M, Y, K per pixel, and the RGB worked out by hand.
LayoutCase cmyk_case() {
  const std::vector<std::uint8_t> inks = {0, 0, 0, 0, 255, 0, 0, 0, 55, 155, 0, 127, 0, 0, 0, 255};
  // Each channel is (255 - ink) * (255 - K) / 255, rounded. The third pixel has C = 55 and K =
  // 127, so red is 200 * 128 / 255 = 100; its M of 155 gives 50, and no yellow leaves 128.
  const std::vector<std::uint8_t> rgb = {255, 255, 255, 0, 255, 255, 100, 50, 128, 0, 0, 0};
  return {"Cmyk", {page_of(2, 2, 8, 4, PHOTOMETRIC_SEPARATED, inks)}, PixelLayout::rgb8, rgb};
}

// Both planar settings expect the same samples, because raw stays in pixel order and is split
// while writing. The image needs 4 tiles when contiguous and 12 in three separate planes.
LayoutCase tiled_case(std::string name, std::uint16_t planar) {
  const std::vector<std::uint8_t> values = eight_bit(20 * 18 * 3);
  TiffPage page = page_of(20, 18, 8, 3, PHOTOMETRIC_RGB, values);
  page.tile_side = 16;
  page.planar = planar;
  return {std::move(name), {page}, PixelLayout::rgb8, values};
}

LayoutCase separate_strips_case() {
  LayoutCase c = integer_case("SeparatePlanesRgba16", 16, 4, PHOTOMETRIC_RGB,
                              {EXTRASAMPLE_UNASSALPHA}, PixelLayout::rgba16, 4);
  // Changes the storage and not the expectation: the same samples now lie in 4 planes of 2 strips
  // each.
  c.pages[0].planar = PLANARCONFIG_SEPARATE;
  return c;
}

LayoutCase compressed_case(std::string name, std::uint16_t compression) {
  LayoutCase c = integer_case(std::move(name), 8, 3, PHOTOMETRIC_RGB, {}, PixelLayout::rgb8, 3);
  // The schemes used here are lossless, so the samples expected of the uncompressed page still
  // hold.
  c.pages[0].compression = compression;
  return c;
}

LayoutCase two_pages_case() {
  LayoutCase c =
      integer_case("FirstPageOnly", 8, 1, PHOTOMETRIC_MINISBLACK, {}, PixelLayout::gray8, 1);
  // Differs from the first page in size, depth and channels, so delivering it by mistake would
  // fail on each check. Its 42 samples are 7 * 2 * 3.
  c.pages.push_back(page_of(7, 2, 16, 3, PHOTOMETRIC_RGB, bytes_of(sixteen_bit(42))));
  return c;
}

// The function at the end names each test after its case, in place of a bare index.
INSTANTIATE_TEST_SUITE_P(
    Variants, TiffLayoutTest,
    ::testing::Values(
        integer_case("Gray8", 8, 1, PHOTOMETRIC_MINISBLACK, {}, PixelLayout::gray8, 1),
        integer_case("Gray16", 16, 1, PHOTOMETRIC_MINISBLACK, {}, PixelLayout::gray16, 1),
        integer_case("GrayAlpha8", 8, 2, PHOTOMETRIC_MINISBLACK, {EXTRASAMPLE_UNASSALPHA},
                     PixelLayout::gray_alpha8, 2),
        integer_case("GrayAlpha16", 16, 2, PHOTOMETRIC_MINISBLACK, {EXTRASAMPLE_ASSOCALPHA},
                     PixelLayout::gray_alpha16, 2),
        integer_case("GrayWithUnspecifiedExtra", 8, 2, PHOTOMETRIC_MINISBLACK,
                     {EXTRASAMPLE_UNSPECIFIED}, PixelLayout::gray8, 1),
        integer_case("Rgb8", 8, 3, PHOTOMETRIC_RGB, {}, PixelLayout::rgb8, 3),
        integer_case("Rgba8", 8, 4, PHOTOMETRIC_RGB, {EXTRASAMPLE_UNASSALPHA}, PixelLayout::rgba8,
                     4),
        integer_case("Rgb16", 16, 3, PHOTOMETRIC_RGB, {}, PixelLayout::rgb16, 3),
        integer_case("Rgba16", 16, 4, PHOTOMETRIC_RGB, {EXTRASAMPLE_ASSOCALPHA},
                     PixelLayout::rgba16, 4),
        integer_case("RgbaWithSecondExtraDropped", 8, 5, PHOTOMETRIC_RGB,
                     {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNSPECIFIED}, PixelLayout::rgba8, 4),
        packed_gray_case("Gray1", 1, PHOTOMETRIC_MINISBLACK),
        packed_gray_case("Gray2", 2, PHOTOMETRIC_MINISBLACK),
        packed_gray_case("Gray4", 4, PHOTOMETRIC_MINISBLACK),
        packed_gray_case("MinIsWhite1", 1, PHOTOMETRIC_MINISWHITE),
        packed_gray_case("MinIsWhite4", 4, PHOTOMETRIC_MINISWHITE),
        min_is_white_case("MinIsWhite8", 8), min_is_white_case("MinIsWhite16", 16),
        palette_case("Palette8", 8, 257, 257), palette_case("Palette2", 2, 20000, 20000),
        // A map whose entries all stay below 256 was written with 8-bit values.
        palette_case("PaletteWithEightBitMap", 4, 17, 17 * 257),
        float_case("FloatRgb", 3, PHOTOMETRIC_RGB, {}, PixelLayout::rgb32f),
        float_case("FloatRgba", 4, PHOTOMETRIC_RGB, {EXTRASAMPLE_ASSOCALPHA}, PixelLayout::rgba32f),
        float_case("FloatGray", 1, PHOTOMETRIC_MINISBLACK, {}, PixelLayout::rgb32f),
        float_case("FloatGrayAlpha", 2, PHOTOMETRIC_MINISBLACK, {EXTRASAMPLE_UNASSALPHA},
                   PixelLayout::rgba32f),
        cmyk_case(), tiled_case("Tiles", PLANARCONFIG_CONTIG),
        tiled_case("TilesInSeparatePlanes", PLANARCONFIG_SEPARATE), separate_strips_case(),
        compressed_case("Lzw", COMPRESSION_LZW),
        compressed_case("Deflate", COMPRESSION_ADOBE_DEFLATE),
        compressed_case("PackBits", COMPRESSION_PACKBITS), two_pages_case()),
    [](const auto& info) { return info.param.name; });

// Both spellings of the extension must be accepted, in capitals and in mixed case.
TEST(TiffReader, UpperCaseExtensions) {
  const std::vector<std::uint8_t> bytes =
      write_tiff({page_of(1, 1, 8, 1, PHOTOMETRIC_MINISBLACK, {42})});
  for (const char* name : {"A.TIF", "b.Tiff"}) {
    SCOPED_TRACE(name);
    const image_io::DecodedImage image = decoded_or_fail(name, bytes);
    // Stops the test here on a wrong count, so the index below never reaches into an empty vector.
    ASSERT_EQ(image.samples8().size(), 1U);
    EXPECT_EQ(image.samples8()[0], 42);
  }
}

TEST(TiffReader, RefusesBadFilesWithoutPrinting) {
  const std::vector<std::uint8_t> good =
      write_tiff({page_of(w, h, 8, 3, PHOTOMETRIC_RGB, eight_bit(n * 3))});
  // The pages refused for their sample type carry full pixel data, so the tags alone are the
  // reason and not a short file.
  TiffPage signed_samples = page_of(w, h, 8, 1, PHOTOMETRIC_MINISBLACK, eight_bit(n));
  signed_samples.sample_format = SAMPLEFORMAT_INT;
  // Four bytes per sample, 60 in all, to match the strip size that 32 bits imply.
  TiffPage thirty_two_bit_integers = page_of(w, h, 32, 1, PHOTOMETRIC_MINISBLACK, eight_bit(n * 4));
  TiffPage float_min_is_white =
      page_of(w, h, 32, 1, PHOTOMETRIC_MINISWHITE, bytes_of(float_values(n)));
  float_min_is_white.sample_format = SAMPLEFORMAT_IEEEFP;
  TiffPage planar_cmyk = page_of(2, 2, 8, 4, PHOTOMETRIC_SEPARATED, eight_bit(16));
  // cmyk_case reads the same size and depth when contiguous, so the plane layout is what gets this
  // one refused.
  planar_cmyk.planar = PLANARCONFIG_SEPARATE;
  // Pages without pixel data: the header's size is all there is.
  TiffPage huge = page_of(20000, 20000, 8, 4, PHOTOMETRIC_RGB, {});
  huge.extra_samples = {EXTRASAMPLE_UNASSALPHA};
  // One strip covers the whole page, so the single stub strip completes the directory. The claim
  // is 20000 * 20000 * 4 = 1,600,000,000 bytes.
  huge.rows_per_strip = 20000;
  // Claims 48,000,000 bytes, little enough to pass the memory limit, so the one stored byte is
  // what fails, as a decoding error.
  TiffPage bomb = page_of(4000, 4000, 8, 3, PHOTOMETRIC_RGB, {});
  bomb.rows_per_strip = 4000;
  // libtiff writes the first strip right after the 8-byte file header; an LZW stream that opens
  // with codes beyond its table is corrupt.
  TiffPage lzw = page_of(w, h, 8, 3, PHOTOMETRIC_RGB, eight_bit(n * 3));
  lzw.compression = COMPRESSION_LZW;
  std::vector<std::uint8_t> corrupt_lzw = write_tiff({lzw});
  // LZW codes start 9 bits wide, so these four bytes begin with codes of 511, while a fresh table
  // ends at 257. The directory lies behind the strips and stays intact, so the failure comes from
  // decoding the pixels.
  std::fill_n(corrupt_lzw.begin() + 8, 4, std::uint8_t{0xFF});
  // libtiff puts the directory after the pixel data, so the file cut before its last byte still
  // has its pixels and loses part of the directory or its values.
  const std::vector<RefusalCase> cases = {
      {"corrupt LZW strip", corrupt_lzw, failure::ErrorKind::decoding},
      {"a PNG file", foreign_png(), failure::ErrorKind::decoding},
      {"empty", {}, failure::ErrorKind::decoding},
      {"cut in the header", truncated(good, 5), failure::ErrorKind::decoding},
      {"cut in half", truncated(good, good.size() / 2), failure::ErrorKind::decoding},
      {"cut before the last byte", truncated(good, good.size() - 1), failure::ErrorKind::decoding},
      {"signed samples", write_tiff({signed_samples}), failure::ErrorKind::decoding},
      {"32-bit integer samples", write_tiff({thirty_two_bit_integers}),
       failure::ErrorKind::decoding},
      {"YCbCr", write_tiff({page_of(w, h, 8, 3, PHOTOMETRIC_YCBCR, {})}),
       failure::ErrorKind::decoding},
      {"float MinIsWhite", write_tiff({float_min_is_white}), failure::ErrorKind::decoding},
      {"CMYK in separate planes", write_tiff({planar_cmyk}), failure::ErrorKind::decoding},
      {"header claiming 20000 x 20000 RGBA", write_tiff({huge}), failure::ErrorKind::memory_limit},
      {"uncompressed header claiming more than the file holds", write_tiff({bomb}),
       failure::ErrorKind::decoding},
  };
  expect_all_refused("bad.tif", cases, "TIFF");
  expect_every_prefix_refused("cut.tif", good, "TIFF");
}

}  // namespace
}  // namespace halvo::testing
