// OpenEXR reading through the public entry. Fixtures are written by the OpenEXR library to a
// temporary file; half samples use values a half holds exactly, so every expected float is exact.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfTileDescription.h>
#include <ImfTiledOutputFile.h>
#include <gtest/gtest.h>
#include <half.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/decode_check.hpp"
#include "support/png_fixture.hpp"
#include "support/tool_run.hpp"

namespace halvo::testing {
namespace {

using image_io::PixelLayout;

struct ExrFixture {
  Imath::Box2i data_window;
  std::vector<std::string> channels;  // samples are interleaved in this order
  Imf::PixelType type = Imf::HALF;
  Imf::Compression compression = Imf::ZIP_COMPRESSION;
  int tile_side = 0;  // 0: scan lines
  std::vector<float> samples;
};

ExrFixture fixture_of(const Imath::Box2i& window, std::vector<std::string> channels,
                Imf::PixelType type = Imf::HALF,
                Imf::Compression compression = Imf::ZIP_COMPRESSION, int tile_side = 0,
                std::vector<float> samples = {}) {
  ExrFixture fixture;
  fixture.data_window = window;
  fixture.channels = std::move(channels);
  fixture.type = type;
  fixture.compression = compression;
  fixture.tile_side = tile_side;
  fixture.samples = std::move(samples);
  return fixture;
}

int width_of(const Imath::Box2i& box) { return box.max.x - box.min.x + 1; }
int height_of(const Imath::Box2i& box) { return box.max.y - box.min.y + 1; }

// Writes the file with the library, the samples stored as `type`.
std::vector<std::uint8_t> write_exr(const ExrFixture& fixture) {
  const TempDir dir;
  const std::string path = (dir / "fixture.exr").string();
  const Imath::Box2i display(Imath::V2i(0, 0), Imath::V2i(15, 15));
  Imf::Header header(display, fixture.data_window);
  header.compression() = fixture.compression;
  for (const std::string& name : fixture.channels) {
    header.channels().insert(name, Imf::Channel(fixture.type));
  }
  // The library converts between pixel types on reading only: a half channel is written from
  // half samples.
  std::vector<half> halves(fixture.samples.begin(), fixture.samples.end());
  const bool is_half = fixture.type == Imf::HALF;
  const std::size_t sample_size = is_half ? sizeof(half) : sizeof(float);
  const char* base = is_half ? reinterpret_cast<const char*>(halves.data())
                             : reinterpret_cast<const char*>(fixture.samples.data());
  const std::size_t x_stride = fixture.channels.size() * sample_size;
  const std::size_t y_stride = x_stride * static_cast<std::size_t>(width_of(fixture.data_window));
  Imf::FrameBuffer frame;
  for (std::size_t c = 0; c < fixture.channels.size(); ++c) {
    frame.insert(fixture.channels[c], Imf::Slice::Make(fixture.type, base + c * sample_size,
                                                    fixture.data_window, x_stride, y_stride));
  }
  if (fixture.tile_side != 0) {
    header.setTileDescription(Imf::TileDescription(fixture.tile_side, fixture.tile_side));
    Imf::TiledOutputFile file(path.c_str(), header);
    file.setFrameBuffer(frame);
    file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
  } else {
    Imf::OutputFile file(path.c_str(), header);
    file.setFrameBuffer(frame);
    file.writePixels(height_of(fixture.data_window));
  }
  const std::string bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

// Values a half holds exactly: multiples of 1/8 from -2 up.
std::vector<float> exact_values(std::size_t count) {
  std::vector<float> values;
  for (std::size_t i = 0; i < count; ++i) {
    values.push_back(-2.0F + 0.125F * static_cast<float>(i % 64));
  }
  return values;
}

// A 5 x 3 window whose corner is not at the origin: the image is the window alone.
const Imath::Box2i offset_window(Imath::V2i(3, 5), Imath::V2i(7, 7));

struct ExrCase {
  std::string name;
  ExrFixture fixture;
  PixelLayout layout;
};

void PrintTo(const ExrCase& c, std::ostream* out) { *out << c.name; }

class ExrLayoutTest : public ::testing::TestWithParam<ExrCase> {};

TEST_P(ExrLayoutTest, DeliversFloatRgbOfTheDataWindow) {
  ExrFixture fixture = GetParam().fixture;
  const std::size_t pixels = static_cast<std::size_t>(width_of(fixture.data_window)) *
                             static_cast<std::size_t>(height_of(fixture.data_window));
  fixture.samples = exact_values(pixels * fixture.channels.size());
  if (fixture.type == Imf::FLOAT) {
    fixture.samples[1] = 0.1F;  // not exact as a half: float samples must stay float
  }

  const image_io::DecodedImage image = decoded_or_fail("render.exr", write_exr(fixture));

  EXPECT_EQ(image.width, static_cast<std::uint32_t>(width_of(fixture.data_window)));
  EXPECT_EQ(image.height, static_cast<std::uint32_t>(height_of(fixture.data_window)));
  ASSERT_EQ(image.layout, GetParam().layout);
  // Channels were written in R, G, B, A (or Y, A) order; luminance fills R, G and B.
  const bool luminance = fixture.channels[0] == "Y";
  std::vector<float> expected;
  for (std::size_t p = 0; p < pixels; ++p) {
    const float* pixel = &fixture.samples[p * fixture.channels.size()];
    if (luminance) {
      expected.insert(expected.end(), 3, pixel[0]);
      if (fixture.channels.size() == 2) {
        expected.push_back(pixel[1]);
      }
    } else {
      expected.insert(expected.end(), pixel, pixel + fixture.channels.size());
    }
  }
  const std::span<const float> samples = image.samples32f();
  EXPECT_EQ(std::vector<float>(samples.begin(), samples.end()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ExrLayoutTest,
    ::testing::Values(
        ExrCase{"HalfRgba", fixture_of(offset_window, {"R", "G", "B", "A"}), PixelLayout::rgba32f},
        ExrCase{"HalfRgb", fixture_of(offset_window, {"R", "G", "B"}), PixelLayout::rgb32f},
        ExrCase{"FloatRgba",
                fixture_of(offset_window, {"R", "G", "B", "A"}, Imf::FLOAT, Imf::NO_COMPRESSION),
                PixelLayout::rgba32f},
        ExrCase{"FloatRgbPiz",
                fixture_of(offset_window, {"R", "G", "B"}, Imf::FLOAT, Imf::PIZ_COMPRESSION),
                PixelLayout::rgb32f},
        ExrCase{"Luminance", fixture_of(offset_window, {"Y"}), PixelLayout::rgb32f},
        ExrCase{"LuminanceAlpha", fixture_of(offset_window, {"Y", "A"}), PixelLayout::rgba32f},
        ExrCase{"FloatTiles",
                fixture_of(Imath::Box2i(Imath::V2i(-2, 1), Imath::V2i(8, 7)), {"R", "G", "B"},
                        Imf::FLOAT, Imf::ZIP_COMPRESSION, 4),
                PixelLayout::rgb32f}),
    [](const auto& info) { return info.param.name; });

// The data window's four 32-bit integers (min x, min y, max x, max y) follow its attribute name,
// type name and size in the header.
std::vector<std::uint8_t> with_data_window(std::vector<std::uint8_t> bytes, std::int32_t max_x,
                                           std::int32_t max_y) {
  const std::string tag = std::string("dataWindow") + '\0' + "box2i" + '\0';
  const auto found = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
  EXPECT_NE(found, bytes.end());
  const std::size_t values = static_cast<std::size_t>(found - bytes.begin()) + tag.size() + 4;
  const std::int32_t window[4] = {0, 0, max_x, max_y};
  std::memcpy(&bytes[values], window, sizeof window);
  return bytes;
}

// The attribute named `name` renamed `new_name` and retyped `type` (names of the same lengths),
// with its size field set to `size`.
std::vector<std::uint8_t> with_attribute(std::vector<std::uint8_t> bytes, const std::string& name,
                                         const std::string& new_name, const std::string& type,
                                         std::uint32_t size) {
  const std::string tag = name + '\0';
  const auto found = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
  EXPECT_NE(found, bytes.end());
  const auto name_at = static_cast<std::size_t>(found - bytes.begin());
  std::memcpy(&bytes[name_at], new_name.data(), new_name.size());
  const std::size_t type_at = name_at + tag.size();
  std::memcpy(&bytes[type_at], type.data(), type.size());
  std::memcpy(&bytes[type_at + type.size() + 1], &size, sizeof size);
  return bytes;
}

// The bytes after the `occurrence`-th (from 0) appearance of attribute `name` of type `type`
// and its size field: where its value starts.
std::size_t value_of(const std::vector<std::uint8_t>& bytes, const std::string& name,
                     const std::string& type, int occurrence = 0) {
  const std::string tag = name + '\0' + type + '\0';
  auto found = bytes.begin();
  for (int i = 0; i <= occurrence; ++i) {
    found = std::search(i == 0 ? bytes.begin() : found + 1, bytes.end(), tag.begin(), tag.end());
    EXPECT_NE(found, bytes.end());
  }
  return static_cast<std::size_t>(found - bytes.begin()) + tag.size() + 4;
}

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(&bytes[at], &value, sizeof value);  // little-endian, as is the host
}

// Two scan-line parts of one pixel each, written by the library.
std::vector<std::uint8_t> write_two_part_exr() {
  const TempDir dir;
  const std::string path = (dir / "parts.exr").string();
  const Imath::Box2i pixel(Imath::V2i(0, 0), Imath::V2i(0, 0));
  std::vector<Imf::Header> headers(2, Imf::Header(pixel, pixel));
  for (std::size_t i = 0; i < headers.size(); ++i) {
    headers[i].setName("part" + std::to_string(i));
    headers[i].setType(Imf::SCANLINEIMAGE);
    for (const char* channel : {"R", "G", "B"}) {
      headers[i].channels().insert(channel, Imf::Channel(Imf::FLOAT));
    }
  }
  std::vector<float> rgb{0.25F, 0.5F, 0.75F};
  {
    Imf::MultiPartOutputFile file(path.c_str(), headers.data(), 2);
    for (int part = 0; part < 2; ++part) {
      Imf::OutputPart output(file, part);
      Imf::FrameBuffer frame;
      for (std::size_t c = 0; c < 3; ++c) {
        frame.insert(std::string(1, "RGB"[c]),
                     Imf::Slice::Make(Imf::FLOAT, &rgb[c], pixel, 3 * sizeof(float), 0));
      }
      output.setFrameBuffer(frame);
      output.writePixels(1);
    }
  }
  const std::string bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

// The library allocates from header values before it reads what they describe: an attribute's
// value at its stated size, and a chunk buffer of a whole tile or of all the scan lines one chunk
// may hold. A few hundred bytes could so make it allocate (and for strings also fill) gigabytes.
// Such headers are refused first.
TEST(ExrReader, HeaderValuesAreCheckedBeforeTheLibraryAllocates) {
  const std::vector<std::uint8_t> good = write_exr(fixture_of(
      offset_window, {"R", "G", "B"}, Imf::HALF, Imf::ZIP_COMPRESSION, 0, exact_values(45)));
  const std::vector<std::uint8_t> tiled =
      write_exr(fixture_of(Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(8, 6)), {"R", "G", "B"},
                        Imf::HALF, Imf::ZIP_COMPRESSION, 4, exact_values(189)));
  const std::vector<std::uint8_t> line =
      write_exr(fixture_of(Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(3, 0)), {"R", "G", "B"},
                        Imf::HALF, Imf::ZIP_COMPRESSION, 0, exact_values(12)));
  const std::vector<std::uint8_t> parts = write_two_part_exr();
  ASSERT_TRUE(decode_quietly("parts.exr", parts).result);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  std::vector<Case> cases;
  const auto add = [&](const char* name, std::vector<std::uint8_t> bytes, std::string error) {
    cases.push_back({name, std::move(bytes), std::move(error)});
  };
  const std::string too_large =
      "decoding error (OpenEXR): a header attribute is larger than the file";
  // An attribute of a type the library does not know is kept as opaque bytes.
  add("opaque value of 2 GiB",
      with_attribute(good, "pixelAspectRatio", "pixelAspectRatiX", "flout", 0x7FFF'FFF0U),
      too_large);
  // A string is read into a string resized, and so filled, to the stated size.
  add("string of 2 GiB", with_attribute(good, "channels", "channelz", "string", 0x7FFF'FFF0U),
      too_large);
  add("negative size",
      with_attribute(good, "pixelAspectRatio", "pixelAspectRatio", "float", 0xFFFF'FFF0U),
      too_large);
  // The library reads a float's 4 bytes whatever the size says and goes on from there, so the
  // attributes it would see next are not the ones the sizes describe.
  add("float stated as 9 bytes",
      with_attribute(good, "pixelAspectRatio", "pixelAspectRatio", "float", 9),
      "decoding error (OpenEXR): a header attribute's size does not match its value");
  {
    std::vector<std::uint8_t> bytes = tiled;
    const std::size_t at = value_of(bytes, "tiles", "tiledesc");
    put_u32(bytes, at, 1U << 23U);
    put_u32(bytes, at + 4, 16);
    add("tiles of 8388608 x 16", bytes,
        "memory limit exceeded (OpenEXR): chunks of 8388608 x 16 pixels would need more than "
        "the limit of 536870912 bytes");
  }
  {
    // 6,000,000 RGB float pixels take 72 MB decoded, but a chunk of 16 such lines of halves
    // takes 576 MB.
    std::vector<std::uint8_t> bytes = line;
    put_u32(bytes, value_of(bytes, "dataWindow", "box2i") + 8, 5'999'999);
    add("one scan line of 6,000,000 pixels", bytes,
        "memory limit exceeded (OpenEXR): chunks of 6000000 x 16 pixels would need more than "
        "the limit of 536870912 bytes");
  }
  {
    // The library reads every part's header before it opens the first part.
    std::vector<std::uint8_t> bytes = parts;
    put_u32(bytes, value_of(bytes, "name", "string", 1) - 4, 0x7FFF'FFF0U);
    add("string of 2 GiB in the second part's header", bytes, too_large);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QuietDecode decoded = decode_quietly("big.exr", c.bytes);
    EXPECT_EQ(decoded.standard_error, "");
    ASSERT_FALSE(decoded.result);
    EXPECT_EQ(decoded.result.error().debug_form(), c.error);
  }
}

TEST(ExrReader, UpperCaseExtension) {
  const std::vector<std::uint8_t> bytes =
      write_exr(fixture_of(Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(0, 0)), {"R", "G", "B"},
                        Imf::HALF, Imf::ZIP_COMPRESSION, 0, {0.5F, 1.0F, 2.0F}));
  const image_io::DecodedImage image = decoded_or_fail("A.EXR", bytes);
  ASSERT_EQ(image.samples32f().size(), 3U);
  EXPECT_EQ(image.samples32f()[2], 2.0F);
}

TEST(ExrReader, RefusesBadFilesWithoutPrinting) {
  const Imath::Box2i one_pixel(Imath::V2i(0, 0), Imath::V2i(0, 0));
  const std::vector<std::uint8_t> good = write_exr(fixture_of(
      offset_window, {"R", "G", "B"}, Imf::HALF, Imf::ZIP_COMPRESSION, 0, exact_values(45)));
  const std::vector<std::uint8_t> uncompressed_pixel = write_exr(
      fixture_of(one_pixel, {"R", "G", "B", "A"}, Imf::HALF, Imf::NO_COMPRESSION, 0, exact_values(4)));
  const std::vector<std::uint8_t> compressed_pixel = write_exr(fixture_of(
      one_pixel, {"R", "G", "B", "A"}, Imf::HALF, Imf::ZIP_COMPRESSION, 0, exact_values(4)));
  const std::vector<RefusalCase> cases = {
      {"a PNG file", foreign_png(), failure::ErrorKind::decoding},
      {"empty", {}, failure::ErrorKind::decoding},
      {"cut in the header", truncated(good, 40), failure::ErrorKind::decoding},
      {"cut in half", truncated(good, good.size() / 2), failure::ErrorKind::decoding},
      {"cut before the last byte", truncated(good, good.size() - 1), failure::ErrorKind::decoding},
      {"layer channels only",
       write_exr(fixture_of(one_pixel, {"diffuse.R", "diffuse.G", "diffuse.B"}, Imf::HALF,
                         Imf::ZIP_COMPRESSION, 0, exact_values(3))),
       failure::ErrorKind::decoding},
      {"header claiming 20000 x 20000", with_data_window(uncompressed_pixel, 19999, 19999),
       failure::ErrorKind::memory_limit},
      // 30 million lines in chunks of 16 need a 15 MB offset table.
      {"header claiming more chunks than the file holds",
       with_data_window(compressed_pixel, 0, 29'999'999), failure::ErrorKind::decoding},
      // One chunk, but 1000 uncompressed RGBA half pixels need 8000 bytes.
      {"uncompressed header claiming more pixels than the file holds",
       with_data_window(uncompressed_pixel, 999, 0), failure::ErrorKind::decoding},
  };
  expect_all_refused("bad.exr", cases, "OpenEXR");
  expect_every_prefix_refused("cut.exr", good, "OpenEXR");
}

}  // namespace
}  // namespace halvo::testing
