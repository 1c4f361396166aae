/*
 * Follows a path from its name to a decoded image: file_extension takes the ending,
 * format_for_extension finds the format, and read_image loads and decodes the file within Limits.
 * There are two limits, one on the decoded bytes and one on the file's bytes, and the tests probe
 * both at their exact edge. Failures are compared by kind, format, OS error and subject.
 */
#include "image_io/image_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "image_io/format_table.hpp"
#include "support/png_fixture.hpp"
#include "support/tool_run.hpp"

namespace halvo::image_io {
namespace {

namespace fs = std::filesystem;
using failure::ErrorKind;
using halvo::testing::TempDir;
using halvo::testing::write_file;

// An empty extension differs from none: "a." gives an empty string, while a name without a dot, or
// with only a leading one, gives nullopt. Dots in folder names do not count.
TEST(FileExtension, TextAfterTheLastDotOfTheName) {
  EXPECT_EQ(file_extension("ihc_data/a.png"), "png");
  EXPECT_EQ(file_extension("ihc_data/scan.01.TIF"), "TIF");
  EXPECT_EQ(file_extension("ihc_data/a."), "");
  EXPECT_EQ(file_extension("ihc_data/.hidden"), std::nullopt);
  EXPECT_EQ(file_extension("ihc_data/.hidden.png"), "png");
  EXPECT_EQ(file_extension("dir.d/noext"), std::nullopt);
}

TEST(FormatForExtension, IgnoresAsciiCase) {
  EXPECT_EQ(format_for_extension("PNG")->name, "PNG");
  EXPECT_EQ(format_for_extension("Jpg")->name, "JPEG");
  // AVIF is a known format without a reader, so read is null; an unknown extension gives no format
  // at all.
  EXPECT_EQ(format_for_extension("AVIF")->read, nullptr);
  EXPECT_FALSE(format_for_extension("txt").has_value());
  EXPECT_FALSE(format_for_extension("p\xc3\xa9ng").has_value());
}

// GoogleTest builds a new fixture for each test, so no test sees the files of another.
class ReadImageTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  TempDir dir_;
};

TEST_F(ReadImageTest, DecodesByExtensionWhateverItsCase) {
  halvo::testing::write_gray_png(dir_ / "a.PnG", 2, 1, {10, 20});
  const ReadResult image = read_image(path("a.PnG"));
  ASSERT_TRUE(image.has_value()) << image.error().debug_form();
  EXPECT_EQ(image->samples8()[1], 20);
}

TEST_F(ReadImageTest, ReportsEachErrorKindNamingThePath) {
  // One valid PNG goes under several names, so that the name alone causes the refusal: as .jpg it
  // reaches the JPEG decoder, and ".png" counts as a hidden file without an extension.
  const std::string png = halvo::testing::encode_png({1, 1, 0, 8}, {0});
  write_file(dir_ / "notes.txt", "hello");
  write_file(dir_ / "photo.avif", png);
  write_file(dir_ / "png_inside.jpg", png);
  write_file(dir_ / ".png", png);
  write_file(dir_ / "broken.png", "not a png");
  fs::create_directory(dir_ / "folder.png");
  fs::create_directory(dir_ / "folder");
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(path("pipe.png").c_str(), 0600), 0);

  struct Case {
    std::string name;
    ErrorKind kind;
    std::string format;
    int os_error;
  };
  // The name is judged first: "folder" has no extension and is unsupported, while "folder.png"
  // gets as far as EISDIR. The I/O errors leave the format empty even though the extension is
  // known.
  const Case cases[] = {
      {"missing.png", ErrorKind::io, "", ENOENT},
      {"notes.txt", ErrorKind::unsupported_format, "", 0},
      {".png", ErrorKind::unsupported_format, "", 0},
      {"folder", ErrorKind::unsupported_format, "", 0},
      {"photo.avif", ErrorKind::unsupported_format, "AVIF", 0},
      {"png_inside.jpg", ErrorKind::decoding, "JPEG", 0},
      {"broken.png", ErrorKind::decoding, "PNG", 0},
      {"folder.png", ErrorKind::io, "", EISDIR},
      {"pipe.png", ErrorKind::io, "", 0},  // refused without waiting for a writer
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const ReadResult image = read_image(path(test.name));
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().kind, test.kind) << image.error().debug_form();
    EXPECT_EQ(image.error().format, test.format);
    EXPECT_EQ(image.error().os_error, test.os_error);
    EXPECT_EQ(image.error().subject, path(test.name));
  }
}

TEST_F(ReadImageTest, DecodingLimitRefusesLargeImagesFromTheHeader) {
  // 300 × 300 RGBA 16-bit is 720,000 bytes: over a limit of 700,000, under 720,000.
  halvo::testing::write_file(dir_ / "big.png",
                             halvo::testing::encode_png({300, 300, 6, 16},
                                                        std::vector<std::uint8_t>(720'000, 1)));
  const ReadResult refused = read_image(path("big.png"), Limits{700'000});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::memory_limit);
  // The limit is inclusive: exactly 720,000 bytes still fit.
  EXPECT_TRUE(read_image(path("big.png"), Limits{720'000}).has_value());
}

// The file is held in memory while it is decoded: one over the reading limit is refused before
// it is read, whatever it holds (here a valid image followed by padding), and with the default
// limit a sparse file of 100 GiB is refused without reading or allocating for it.
TEST_F(ReadImageTest, ReadingLimitRefusesLargeFilesBeforeReadingThem) {
  std::string file = halvo::testing::encode_png({2, 2, 0, 8}, std::vector<std::uint8_t>(4, 9));
  const std::uint64_t image_bytes = file.size();
  file.append(1000, '\0');  // after IEND: ignored by the decoder
  halvo::testing::write_file(dir_ / "padded.png", file);
  // The 4 decoded bytes are far below 1000, so only the second limit matters. It equals the file's
  // length here and passes; one byte less refuses.
  EXPECT_TRUE(read_image(path("padded.png"), Limits{1000, image_bytes + 1000}).has_value());
  const ReadResult refused = read_image(path("padded.png"), Limits{1000, image_bytes + 999});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().debug_form(),
            "memory limit exceeded (PNG): \"" + path("padded.png") +
                "\": the file holds more than the reading limit of " +
                std::to_string(image_bytes + 999) + " bytes");

  halvo::testing::write_file(dir_ / "sparse.tif", "");
  // Growing the empty file leaves a hole that takes almost no disk space. The shift is done in
  // std::uintmax_t because 100 << 30 does not fit in a 32-bit int.
  fs::resize_file(dir_ / "sparse.tif", std::uintmax_t{100} << 30);
  const ReadResult sparse = read_image(path("sparse.tif"));
  ASSERT_FALSE(sparse.has_value());
  EXPECT_EQ(sparse.error().kind, ErrorKind::memory_limit);
  EXPECT_EQ(sparse.error().format, "TIFF");
  // Reading the bytes alone applies the default limit too, without read_image in between.
  const auto bytes = read_file_bytes(path("sparse.tif"));
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind, ErrorKind::memory_limit);
}

TEST(CheckLimits, HoldsForAnyHeaderSize) {
  const Limits limits;
  // rgba32f takes 16 bytes a pixel, so this is 399,840,016 bytes, within the default limit.
  EXPECT_TRUE(check_limits(4999, 4999, PixelLayout::rgba32f, limits, "X").has_value());
  // The byte count is close to 2^68 and does not fit in 64 bits, so a wrapped product must not
  // decide the answer.
  EXPECT_FALSE(check_limits(0xFFFFFFFFU, 0xFFFFFFFFU, PixelLayout::rgba32f, limits, "X"));
  // No pixels means no bytes: a zero width passes whatever the height.
  EXPECT_TRUE(check_limits(0, 0xFFFFFFFFU, PixelLayout::rgba32f, limits, "X").has_value());
  // One column more than the 16384 × 16384 the limit allows, which is 49,152 bytes too many.
  EXPECT_FALSE(check_limits(16385, 16384, PixelLayout::rgb8, Limits{3ULL * 16384 * 16384}, "X"));
}

}  // namespace
}  // namespace halvo::image_io
