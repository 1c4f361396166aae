// GIF reading through the public entry, with fixtures written by giflib to memory.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/decode_check.hpp"
#include "support/png_fixture.hpp"

namespace halvo::testing {
namespace {

using Colour = std::array<std::uint8_t, 3>;
using Palette = std::vector<Colour>;  // a power of two entries, or empty for none

// One image block of the file. The defaults describe a frame that uses the global colours, is
// stored top to bottom and has no transparent index.
struct GifFrame {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  // Must hold width * height entries, because encode_gif slices it by row without checking its
  // length. Interlaced frames are given in display order too.
  std::vector<std::uint8_t> indices;  // rows top to bottom
  Palette local_palette;
  bool interlaced = false;
  // With this value encode_gif writes no graphics control extension for the frame.
  int transparent_index = NO_TRANSPARENT_COLOR;
};

// An empty frame list is allowed and gives a file with a screen but no image, which one of the
// refusal cases uses.
struct GifFixture {
  int screen_width = 0;
  int screen_height = 0;
  Palette global_palette;
  std::vector<GifFrame> frames;
};

// Output callback for giflib: UserData is the vector pointer given to EGifOpen, and returning the
// full count reports that the whole write succeeded.
int append_to_vector(GifFileType* gif, const GifByteType* bytes, int count) {
  static_cast<std::vector<std::uint8_t>*>(gif->UserData)
      ->insert(static_cast<std::vector<std::uint8_t>*>(gif->UserData)->end(), bytes, bytes + count);
  return count;
}

struct MapDelete {
  void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};
using ColourMap = std::unique_ptr<ColorMapObject, MapDelete>;

// An empty palette becomes a null map, which giflib takes as "write no colour table".
// GifMakeMapObject copies the colours, so the local vector may go away, and it refuses counts that
// aren't powers of two.
ColourMap make_map(const Palette& palette) {
  if (palette.empty()) {
    return nullptr;
  }
  std::vector<GifColorType> colours;
  for (const Colour& c : palette) {
    colours.push_back({c[0], c[1], c[2]});
  }
  return ColourMap(GifMakeMapObject(static_cast<int>(colours.size()), colours.data()));
}

// Rows in the order an interlaced frame stores them: every 8th from 0, every 8th from 4, every
// 4th from 2, every 2nd from 1.
std::vector<int> stored_row_order(const GifFrame& frame) {
  std::vector<int> rows;
  if (!frame.interlaced) {
    for (int row = 0; row < frame.height; ++row) {
      rows.push_back(row);
    }
    return rows;
  }
  // For 11 rows the passes give 0, 8, then 4, then 2, 6, 10, then 1, 3, 5, 7, 9. A start beyond
  // the height adds nothing, so short frames simply skip passes.
  for (const auto& [first, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
    for (int row = first; row < frame.height; row += step) {
      rows.push_back(row);
    }
  }
  return rows;
}

// Writes the fixture in the order giflib demands: version, screen descriptor, then per frame the
// optional extension, the image descriptor and its rows, and finally the close.
std::vector<std::uint8_t> encode_gif(const GifFixture& fixture) {
  std::vector<std::uint8_t> bytes;
  int error = 0;
  // giflib keeps the address of bytes until the close, so the vector must stay in place while the
  // file is being written.
  GifFileType* gif = EGifOpen(&bytes, append_to_vector, &error);
  EXPECT_NE(gif, nullptr);
  // Selects GIF89a, the version that defines the graphics control extension used for transparency.
  EGifSetGifVersion(gif, true);
  const ColourMap global = make_map(fixture.global_palette);
  EXPECT_EQ(EGifPutScreenDesc(gif, fixture.screen_width, fixture.screen_height, 8, 0, global.get()),
            GIF_OK);
  for (const GifFrame& frame : fixture.frames) {
    // A graphics control extension applies to the image that follows it, so it has to be written
    // before the image descriptor.
    if (frame.transparent_index != NO_TRANSPARENT_COLOR) {
      GraphicsControlBlock control{};
      control.TransparentColor = frame.transparent_index;
      GifByteType extension[4];
      EGifGCBToExtension(&control, extension);
      EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension), GIF_OK);
    }
    const ColourMap local = make_map(frame.local_palette);
    EXPECT_EQ(EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height,
                               frame.interlaced, local.get()),
              GIF_OK);
    for (const int row : stored_row_order(frame)) {
      // EGifPutLine takes a mutable pointer while the fixture is const, hence the copy. The slice
      // is chosen by display row, so an interlaced frame's rows leave in stored order.
      std::vector<GifPixelType> line(frame.indices.begin() + row * frame.width,
                                     frame.indices.begin() + (row + 1) * frame.width);
      EXPECT_EQ(EGifPutLine(gif, line.data(), frame.width), GIF_OK);
    }
  }
  // Closing writes the trailer byte and frees gif, so bytes is complete only after this call.
  EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
  return bytes;
}

GifFrame frame_at(int left, int top, int width, int height, std::vector<std::uint8_t> indices) {
  GifFrame frame;
  frame.left = left;
  frame.top = top;
  frame.width = width;
  frame.height = height;
  frame.indices = std::move(indices);
  return frame;
}

// Takes the frame by value and returns it, so calls can be nested inside a fixture's initialiser,
// as with transparent_at.
GifFrame with_local_palette(GifFrame frame, Palette palette) {
  frame.local_palette = std::move(palette);
  return frame;
}

GifFrame transparent_at(GifFrame frame, int index) {
  frame.transparent_index = index;
  return frame;
}

// The two palettes share no colour, so a pixel looked up in the wrong table fails the comparison.
const Palette global_palette = {{10, 20, 30}, {200, 0, 0}, {0, 200, 0}, {0, 0, 200}};
const Palette local_palette = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {250, 251, 252}};
// What the canvas holds where the frame doesn't reach or its pixel is transparent: the colour
// channels are zero as well as alpha.
constexpr std::array<std::uint8_t, 4> clear = {0, 0, 0, 0};

std::array<std::uint8_t, 4> opaque(const Colour& c) { return {c[0], c[1], c[2], 255}; }

// The name doubles as the test's suffix, so it must be unique and made of letters and digits. The
// expected list needs screen_width * screen_height entries.
struct CanvasCase {
  std::string name;
  GifFixture fixture;
  std::vector<std::array<std::uint8_t, 4>> expected;  // canvas pixels, row-major
};

// GoogleTest finds this overload by argument-dependent lookup and shows the name instead of a dump
// of the object's bytes.
void PrintTo(const CanvasCase& c, std::ostream* out) { *out << c.name; }

class GifCanvasTest : public ::testing::TestWithParam<CanvasCase> {};

// The decoded size must be that of the logical screen, even when the first frame is smaller or
// hangs over its edge.
TEST_P(GifCanvasTest, FirstFrameOnTheLogicalScreen) {
  const CanvasCase& c = GetParam();
  const image_io::DecodedImage image = decoded_or_fail("anim.gif", encode_gif(c.fixture));

  ASSERT_EQ(image.layout, image_io::PixelLayout::rgba8);
  ASSERT_EQ(image.width, static_cast<std::uint32_t>(c.fixture.screen_width));
  ASSERT_EQ(image.height, static_cast<std::uint32_t>(c.fixture.screen_height));
  const std::span<const std::uint8_t> samples = image.samples8();
  // Stops the test on a size mismatch, so the indexing below stays within samples.
  ASSERT_EQ(samples.size(), c.expected.size() * 4);
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    const std::array<std::uint8_t, 4> pixel = {samples[i * 4], samples[i * 4 + 1],
                                               samples[i * 4 + 2], samples[i * 4 + 3]};
    EXPECT_EQ(pixel, c.expected[i]) << "pixel " << i;
  }
}

// An 1 x 11 interlaced column whose row r has index r % 4: all four passes carry rows.
CanvasCase interlaced_case() {
  CanvasCase c{"Interlaced", {1, 11, global_palette, {}}, {}};
  GifFrame frame = frame_at(0, 0, 1, 11, {});
  frame.interlaced = true;
  // Indices and expected colours both run in display order; encode_gif does the reordering and the
  // reader must undo it. If it didn't, row 1 would show stored row 8, index 0, instead of index 1.
  for (int row = 0; row < 11; ++row) {
    frame.indices.push_back(static_cast<std::uint8_t>(row % 4));
    c.expected.push_back(opaque(global_palette[static_cast<std::size_t>(row % 4)]));
  }
  c.fixture.frames.push_back(frame);
  return c;
}

// In the offset case, index 2 lands at column 1, row 2 of the canvas and stays clear although the
// frame covers it. In the overhanging case only index 0 falls on the screen, at its bottom right
// pixel.
INSTANTIATE_TEST_SUITE_P(
    Frames, GifCanvasTest,
    ::testing::Values(
        CanvasCase{
            "WholeScreenGlobalColours",
            {3, 2, global_palette, {frame_at(0, 0, 3, 2, {0, 1, 2, 3, 2, 1})}},
            {opaque(global_palette[0]), opaque(global_palette[1]), opaque(global_palette[2]),
             opaque(global_palette[3]), opaque(global_palette[2]), opaque(global_palette[1])}},
        // A 2 x 2 frame at (1, 1) of a 4 x 3 screen, its own colours, index 2 transparent.
        CanvasCase{
            "OffsetFrameLocalColoursTransparency",
            {4,
             3,
             global_palette,
             {transparent_at(with_local_palette(frame_at(1, 1, 2, 2, {0, 1, 2, 3}), local_palette),
                             2)}},
            {clear, clear, clear, clear,                                        //
             clear, opaque(local_palette[0]), opaque(local_palette[1]), clear,  //
             clear, clear, opaque(local_palette[3]), clear}},
        CanvasCase{
            "OnlyTheFirstFrame",
            {2, 1, global_palette, {frame_at(0, 0, 2, 1, {1, 2}), frame_at(0, 0, 2, 1, {3, 3})}},
            {opaque(global_palette[1]), opaque(global_palette[2])}},
        CanvasCase{"LocalColoursWithoutGlobal",
                   {2, 1, {}, {with_local_palette(frame_at(0, 0, 2, 1, {3, 0}), local_palette)}},
                   {opaque(local_palette[3]), opaque(local_palette[0])}},
        // Parts of a frame beyond the screen are cut off.
        CanvasCase{"FrameOverhangingTheScreen",
                   {2, 2, global_palette, {frame_at(1, 1, 2, 2, {0, 1, 2, 3})}},
                   {clear, clear, clear, opaque(global_palette[0])}},
        interlaced_case()),
    [](const auto& info) { return info.param.name; });

TEST(GifReader, UpperCaseExtension) {
  const std::vector<std::uint8_t> bytes =
      encode_gif({1, 1, global_palette, {frame_at(0, 0, 1, 1, {3})}});
  const image_io::DecodedImage image = decoded_or_fail("A.GIF", bytes);
  ASSERT_EQ(image.samples8().size(), 4U);
  // Index 3 of the global palette is {0, 0, 200}, so the blue sample shows that the pixel was
  // really decoded.
  EXPECT_EQ(image.samples8()[2], 200);
}

// giflib will not write a frame without colours, so the global table is cut out afterwards: the
// flag is bit 7 of the screen descriptor's packed byte, the table follows the 13-byte header.
std::vector<std::uint8_t> without_global_colour_table(std::vector<std::uint8_t> bytes) {
  constexpr std::size_t packed_byte = 10;
  constexpr std::size_t table_start = 13;
  // The low three bits n of the packed byte mean 2 << n entries: four colours store n = 1, so 12
  // bytes are removed. The flag and the table must go together, or the bytes after the header
  // would be misread.
  const std::size_t entries = std::size_t{2} << (bytes[packed_byte] & 0x07U);
  bytes[packed_byte] &= 0x7FU;
  bytes.erase(bytes.begin() + table_start,
              bytes.begin() + static_cast<std::ptrdiff_t>(table_start + entries * 3));
  return bytes;
}

TEST(GifReader, RefusesBadFilesWithoutPrinting) {
  const std::vector<std::uint8_t> good = encode_gif(
      {16, 16, global_palette, {frame_at(0, 0, 16, 16, std::vector<std::uint8_t>(256, 1))}});
  // A cut at 8 falls inside the 13-byte header. The 20000 x 20000 screen holds a single-pixel
  // frame, so the memory limit has to be judged by the screen, not by the frame.
  const std::vector<RefusalCase> cases = {
      {"a PNG file", foreign_png(), failure::ErrorKind::decoding},
      {"empty", {}, failure::ErrorKind::decoding},
      {"cut in the screen descriptor", truncated(good, 8), failure::ErrorKind::decoding},
      {"cut in the pixel data", truncated(good, good.size() - 6), failure::ErrorKind::decoding},
      {"no image", encode_gif({4, 4, global_palette, {}}), failure::ErrorKind::decoding},
      {"no colour map",
       without_global_colour_table(encode_gif({1, 1, global_palette, {frame_at(0, 0, 1, 1, {0})}})),
       failure::ErrorKind::decoding},
      {"screen of 20000 x 20000",
       encode_gif({20000, 20000, global_palette, {frame_at(0, 0, 1, 1, {0})}}),
       failure::ErrorKind::memory_limit},
  };
  expect_all_refused("bad.gif", cases, "GIF");
  // Only the file's last byte, the trailer, comes after the first image and is never read.
  expect_every_prefix_refused("cut.gif", good, "GIF", good.size() - 1);
}

}  // namespace
}  // namespace halvo::testing
