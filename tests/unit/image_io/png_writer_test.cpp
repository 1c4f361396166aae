// The PNG writer: the file's chunks and header, pixels read back by an independent decoder, and
// the replacement of the output file that never leaves a half-written one.
#include <gtest/gtest.h>
#include <spng.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <set>

#include "image_io/png_writer.hpp"
#include "support/tool_run.hpp"

namespace halvo::image_io {
namespace {

namespace fs = std::filesystem;
using halvo::testing::names_in;

// The data leaves out the chunk's length, type and checksum.
struct Chunk {
  std::string type;
  std::vector<std::uint8_t> data;
};

// Big-endian, as PNG stores its numbers. The shifted bytes are widened first, since 0x80 or more
// shifted by 24 would not fit in a signed 32-bit int.
std::uint32_t read_u32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

std::vector<Chunk> chunks_of(std::span<const std::uint8_t> png) {
  std::vector<Chunk> chunks;
  // Starts past the 8-byte signature without looking at it.
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::uint32_t length = read_u32(png.data() + at);
    Chunk chunk{std::string(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                            png.begin() + static_cast<std::ptrdiff_t>(at + 8)),
                {}};
    chunk.data.assign(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                      png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    chunks.push_back(std::move(chunk));
    // Length, type and checksum add 12 bytes to the data. The checksum is skipped here; a wrong
    // one shows in decode_rgb.
    at += 12 + length;
  }
  // A leftover tail shorter than 12 bytes ends the loop with at below the file's size.
  EXPECT_EQ(at, png.size()) << "bytes after the last chunk";
  return chunks;
}

// Decodes with libspng, checking every CRC, into 8-bit RGB.
std::vector<std::uint8_t> decode_rgb(std::span<const std::uint8_t> png, std::uint32_t& width,
                                     std::uint32_t& height) {
  // The deleter frees the context on every way out.
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  spng_set_png_buffer(ctx.get(), png.data(), png.size());
  spng_ihdr header{};
  EXPECT_EQ(spng_get_ihdr(ctx.get(), &header), 0);
  // The size handed back comes from the file, so that the caller can compare it with what was
  // encoded.
  width = header.width;
  height = header.height;
  std::size_t size = 0;
  // libspng works out the buffer size for the requested format: 3 bytes a pixel, so 37 × 23 needs
  // 2553.
  EXPECT_EQ(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size), 0);
  std::vector<std::uint8_t> pixels(size);
  EXPECT_EQ(spng_decode_image(ctx.get(), pixels.data(), size, SPNG_FMT_RGB8, 0), 0);
  return pixels;
}

std::vector<std::uint8_t> smooth_image(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgb;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Neighbouring pixels mostly differ by small steps, which compresses well. Larger images
      // wrap at 256: at x = 100, y = 0 the first channel is 300 − 256 = 44.
      rgb.insert(rgb.end(), {static_cast<std::uint8_t>(x * 3 + y), static_cast<std::uint8_t>(y * 5),
                             static_cast<std::uint8_t>((x * y) / 7)});
    }
  }
  return rgb;
}

std::vector<std::uint8_t> noise_image(std::uint32_t width, std::uint32_t height) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(1);
  std::vector<std::uint8_t> rgb(3 * std::size_t{width} * height);
  for (std::uint8_t& byte : rgb) {
    byte = static_cast<std::uint8_t>(random());
  }
  return rgb;
}

// The sizes run from a single pixel to 700 × 500, whose rows take 2101 × 500 = 1,050,500 bytes. A
// stored deflate block holds at most 65,535 bytes, so the stored noise needs at least 17 blocks,
// yet they must all end up in one IDAT chunk.
TEST(EncodeRgbPng, SignatureHeaderOneIdatAndPixels) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::vector<std::uint8_t> rgb;
  };
  // Noise does not compress, so it is stored; the large one would be split by writers that cut
  // IDAT into buffer-sized pieces.
  const Case cases[] = {
      {"1 x 1", 1, 1, {1, 2, 3}},
      {"smooth 37 x 23", 37, 23, smooth_image(37, 23)},
      {"noise 50 x 40", 50, 40, noise_image(50, 40)},
      {"noise 700 x 500", 700, 500, noise_image(700, 500)},
      {"smooth 640 x 480", 640, 480, smooth_image(640, 480)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto png = encode_rgb_png(test.width, test.height, test.rgb);
    ASSERT_TRUE(png.has_value());
    const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // std::equal below reads as many bytes from the file as the signature has, so the length must
    // be settled first.
    ASSERT_GE(png->size(), signature.size());
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png->begin()));
    const std::vector<Chunk> chunks = chunks_of(*png);
    // Exactly three chunks also rules out optional metadata, and the indexing below depends on the
    // count.
    ASSERT_EQ(chunks.size(), 3U);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[2].type, "IEND");
    EXPECT_TRUE(chunks[2].data.empty());
    ASSERT_EQ(chunks[0].data.size(), 13U);
    EXPECT_EQ(read_u32(chunks[0].data.data()), test.width);
    EXPECT_EQ(read_u32(chunks[0].data.data() + 4), test.height);
    // bit depth 8, colour type 2, compression, filter and interlace methods 0
    EXPECT_EQ(std::vector<std::uint8_t>(chunks[0].data.begin() + 8, chunks[0].data.end()),
              (std::vector<std::uint8_t>{8, 2, 0, 0, 0}));
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // decode_rgb fills width and height by reference, so this line has to come before the two
    // checks after it.
    EXPECT_EQ(decode_rgb(*png, width, height), test.rgb);
    EXPECT_EQ(width, test.width);
    EXPECT_EQ(height, test.height);
  }
}

// The filter type byte of every row, read back by inflating the image data.
std::vector<std::uint8_t> row_filters(std::span<const std::uint8_t> idat, std::uint32_t width,
                                      std::uint32_t height) {
  // Each row starts with its filter byte: at width 64 a row takes 1 + 192 = 193 bytes.
  const std::size_t row_length = 3 * std::size_t{width} + 1;
  std::vector<std::uint8_t> rows(row_length * height);
  // uncompress takes the buffer's capacity in length and returns the bytes written there. Z_OK
  // together with an equal length means that the data holds exactly height rows.
  uLongf length = rows.size();
  EXPECT_EQ(uncompress(rows.data(), &length, idat.data(), idat.size()), Z_OK);
  EXPECT_EQ(length, rows.size());
  std::vector<std::uint8_t> filters;
  for (std::uint32_t y = 0; y < height; ++y) {
    // 0 is None, 1 Sub, 2 Up, 3 Average and 4 Paeth.
    filters.push_back(rows[y * row_length]);
  }
  return filters;
}

// Four bands of 16 rows: horizontal ramps that favour Sub, repeated rows Up, smooth two-way
// gradients Average or Paeth.
std::vector<std::uint8_t> banded_image(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgb;
  std::mt19937 random(4);
  std::vector<std::uint8_t> repeated(3 * width);
  for (std::uint8_t& byte : repeated) {
    byte = static_cast<std::uint8_t>(random());
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // The bands are laid out for a height of 64; rows from 48 on all fall into the last branch.
      const std::uint32_t band = y / 16;
      std::uint8_t value = 0;
      if (band == 0) {
        value = static_cast<std::uint8_t>(x * 3 + (random() % 2) * 100);
      } else if (band == 1) {
        // Depends on x alone, so after the band's first row each row equals the one above and Up
        // leaves only zeros.
        value = repeated[3 * x];
      } else if (band == 2) {
        value = static_cast<std::uint8_t>((x * x + y * y) / 16);
      } else {
        value = static_cast<std::uint8_t>(x * 7 + y * 5 + (x * y) % 3);
      }
      // A value of 100 gives the pixel 100, 50, 100. PNG's filters look back a whole pixel, here 3
      // bytes, so each channel is predicted from its own kind.
      rgb.insert(rgb.end(), {value, static_cast<std::uint8_t>(value / 2), value});
    }
  }
  return rgb;
}

TEST(EncodeRgbPng, CompressedRowsUseEveryPredictingFilter) {
  // The round trip through the decoder checks each filter's arithmetic.
  const std::uint32_t width = 64;
  const std::uint32_t height = 64;
  const std::vector<std::uint8_t> rgb = banded_image(width, height);
  const auto png = encode_rgb_png(width, height, rgb);
  ASSERT_TRUE(png.has_value());
  const std::vector<Chunk> chunks = chunks_of(*png);
  ASSERT_EQ(chunks.size(), 3U);
  const std::vector<std::uint8_t> filters = row_filters(chunks[1].data, width, height);
  // Filter 0 is left out because only the four predicting filters are required here.
  for (const std::uint8_t filter : {1, 2, 3, 4}) {
    EXPECT_NE(std::find(filters.begin(), filters.end(), filter), filters.end())
        << "filter " << int{filter} << " never chosen";
  }
  std::uint32_t decoded_width = 0;
  std::uint32_t decoded_height = 0;
  EXPECT_EQ(decode_rgb(*png, decoded_width, decoded_height), rgb);
}

TEST(EncodeRgbPng, OneFilterForAllRowsKeepsThePixels) {
  // Rows that the best-per-row choice would filter four ways, and a single column, where every
  // row's first pixel has no left neighbour.
  for (const std::uint32_t width : {64U, 1U}) {
    SCOPED_TRACE(width);
    const std::uint32_t height = 64;
    // At width 1 a row is 4 bytes long, and Sub, Average and Paeth have to take the missing left
    // pixel as zeros.
    const std::vector<std::uint8_t> rgb = banded_image(width, height);
    const auto png = encode_rgb_png(width, height, rgb, RowFilters::one_for_all);
    ASSERT_TRUE(png.has_value());
    const std::vector<Chunk> chunks = chunks_of(*png);
    ASSERT_EQ(chunks.size(), 3U);
    const std::vector<std::uint8_t> filters = row_filters(chunks[1].data, width, height);
    // A set of one value means that all 64 rows share a filter; which one is left to the writer.
    EXPECT_EQ(std::set<std::uint8_t>(filters.begin(), filters.end()).size(), 1U);
    std::uint32_t decoded_width = 0;
    std::uint32_t decoded_height = 0;
    EXPECT_EQ(decode_rgb(*png, decoded_width, decoded_height), rgb);
  }
}

TEST(EncodeRgbPng, IncompressibleRowsAreStoredNotInflated) {
  const std::uint32_t width = 300;
  const std::uint32_t height = 200;
  const auto png = encode_rgb_png(width, height, noise_image(width, height));
  ASSERT_TRUE(png.has_value());
  // 901 × 200 = 180,200 bytes. The bound below adds 8 + 36 + 13 + 6 bytes of framing and 5 for
  // each of three stored blocks, 180,278 in all.
  const std::size_t raw_rows = (3 * width + 1) * std::size_t{height};
  // Signature, three chunk frames, the 13-byte header, the zlib wrapper and 5 bytes a block.
  EXPECT_LE(png->size(), raw_rows + 8 + 3 * 12 + 13 + 6 + 5 * (raw_rows / 65535 + 1));
  // Stored rows are unfiltered.
  const std::vector<Chunk> chunks = chunks_of(*png);
  ASSERT_EQ(chunks.size(), 3U);
  EXPECT_EQ(row_filters(chunks[1].data, width, height), std::vector<std::uint8_t>(height, 0));
}

TEST(EncodeRgbPng, RefusesAnImageWithoutPixels) {
  // An empty buffer has the right length for both sizes, so only the zero dimension can cause the
  // refusal.
  EXPECT_FALSE(encode_rgb_png(0, 3, {}).has_value());
  EXPECT_FALSE(encode_rgb_png(3, 0, {}).has_value());
}

TEST(ReplaceFile, ReplacesAnExistingFileWithNewFileMode) {
  // The visible result has to be the same for both durabilities.
  for (const Durability durability : {Durability::synced, Durability::renamed_only}) {
    SCOPED_TRACE(durability == Durability::synced ? "synced" : "renamed only");
    const testing::TempDir dir;
    const fs::path target = dir / "a_new.png";
    // Longer than the three new bytes, so writing over the old file without truncating it would
    // leave a tail.
    testing::write_file(target, "old contents that are longer than the new ones");
    // The old mode is 0600, so a mode carried over from the replaced file would show.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    // The mask belongs to the whole process, so it is restored before the first assertion that
    // could leave the test. With 022 a new file opened with 0666 ends up as 0644.
    const mode_t previous_mask = ::umask(022);
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    const auto replaced = replace_file(target.string(), bytes, durability);
    ::umask(previous_mask);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().debug_form();
    EXPECT_EQ(testing::read_file(target), std::string("\x01\x02\x03"));
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
    // The single name also shows that no temporary file is left.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a_new.png"});
  }
}

TEST(ReplaceFile, FolderInTheWayFailsAndLeavesNoTemporaryFile) {
  const testing::TempDir dir;
  const fs::path target = dir / "a_new.png";
  fs::create_directory(target);
  // This keeps the folder from being empty, and reading it back at the end shows that its contents
  // were not touched.
  testing::write_file(target / "inside", "kept");
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  const auto replaced = replace_file(target.string(), bytes);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().kind, failure::ErrorKind::io);
  EXPECT_EQ(replaced.error().subject, target.string());
  // The code that rename gives when a file would replace a folder.
  EXPECT_EQ(replaced.error().os_error, EISDIR);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a_new.png"});
  EXPECT_EQ(testing::read_file(target / "inside"), "kept");
}

TEST(ReplaceFile, MissingFolderNamesTheTarget) {
  const testing::TempDir dir;
  const fs::path target = dir / "missing" / "a_new.png";
  const std::vector<std::uint8_t> bytes = {1};
  const auto replaced = replace_file(target.string(), bytes);
  ASSERT_FALSE(replaced.has_value());
  // The error names the file the caller asked for, not a temporary one.
  EXPECT_EQ(replaced.error().subject, target.string());
  EXPECT_EQ(replaced.error().os_error, ENOENT);
}

TEST(ReplaceFile, LongNamesStillGetATemporaryFile) {
  const testing::TempDir dir;
  // 247 bytes of stem: the output name is at the 255-byte limit, the temporary name must not
  // exceed it either.
  const std::string name = std::string(247, 'x') + "_new.png";
  const std::vector<std::uint8_t> bytes = {9};
  const auto replaced = replace_file((dir / name).string(), bytes);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().debug_form();
  // The output keeps its full name, and nothing else remains beside it.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
}

}  // namespace
}  // namespace halvo::image_io
