// Replays every fuzz seed and every kept finding through the one reading interface, as the fuzz
// targets feed them, so that a mended finding stays mended without running the fuzzer (and under
// the sanitizer build, which runs this suite with AddressSanitizer and UBSan).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image_io/convert.hpp"
#include "support/decode_check.hpp"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// The fuzz targets' decoding limit (fuzz/read_fuzzer.cpp).
constexpr std::uint64_t fuzz_decoding_limit = 4ULL << 20U;

// The extension a fuzz target names its inputs with: the folder's format, but "pnm" reads as
// "pgm" (any PNM extension reads every PNM variant).
std::string extension_of_format(const std::string& format) {
  return format == "pnm" ? "pgm" : format;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file under <folder>/<format>/, in a stable order.
std::vector<fs::path> inputs_under(const fs::path& folder) {
  std::vector<fs::path> files;
  if (!fs::is_directory(folder)) {
    return files;
  }
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files.push_back(entry.path());
    }
  }
  std::ranges::sort(files);
  return files;
}

void replay(const fs::path& folder) {
  const std::vector<fs::path> files = inputs_under(folder);
  for (const fs::path& file : files) {
    const std::string format = file.parent_path().filename().string();
    SCOPED_TRACE(fs::relative(file, folder).string());
    const std::vector<std::uint8_t> bytes = read_bytes(file);
    const QuietDecode decoded = decode_quietly("input." + extension_of_format(format), bytes,
                                               image_io::Limits{fuzz_decoding_limit});
    EXPECT_EQ(decoded.standard_error, "");
    if (decoded.result) {
      // What the fuzz target does with a decoded image.
      (void)image_io::convert_to_gray(*decoded.result);
      (void)image_io::convert_to_rgb(*decoded.result);
    }
  }
}

TEST(FuzzReplay, EverySeedDecodesThroughTheReadingInterface) {
  const fs::path corpus = fs::path(HALVO_FUZZ_DIR) / "corpus";
  ASSERT_FALSE(inputs_under(corpus).empty()) << corpus;
  replay(corpus);
}

// Inputs that once made a reader fail (a crash, a sanitizer report, a hang, a bomb), kept in
// fuzz/regressions/<format>/ as fuzz/run found them: each must now decode or be refused cleanly.
TEST(FuzzReplay, EveryKeptFindingDecodesOrIsRefusedCleanly) {
  replay(fs::path(HALVO_FUZZ_DIR) / "regressions");
}

}  // namespace
}  // namespace halvo::testing
