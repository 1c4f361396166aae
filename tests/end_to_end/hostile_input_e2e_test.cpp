// Bad inputs and failing surroundings through the real binary. Every case starts from the same
// working folder: a reference and a first entry, a.png, that aligns at the first enlarge step and
// writes a_new.png. The case then adds a hostile entry after it (or spoils the surroundings) and
// checks the exit status, the diagnostic, the lines printed before the stop, that a_new.png is
// still the complete file of an undisturbed run, and that nothing else (no temporary file, no
// half-written output) was left in the working folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/format_samples.hpp"
#include "text/debug_form.hpp"
#include "support/png_fixture.hpp"
#include "support/stop_check.hpp"
#include "support/tool_run.hpp"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* failed_print = "failed printing to stdout: ";
constexpr const char* closing_line = "Alignment completed!\n";
constexpr const char* entry_read_stop = "110:54";
constexpr const char* output_write_stop = "400:55";

// AddressSanitizer reserves terabytes of address space up front, so a limit on it cannot apply.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_space_limit_applies = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_space_limit_applies = false;
#else
constexpr bool address_space_limit_applies = true;
#endif
#else
constexpr bool address_space_limit_applies = true;
#endif
// A run on these small images maps less than 32 MiB; an image refused by the decoding limit would
// need at least 900 MB.
constexpr std::uint64_t address_space_limit = 1ULL << 30U;

// Every run is killed after this long, so a run that blocks (on a named pipe, say) fails its
// case instead of hanging the suite.
RunOptions guarded(RunOptions options = {}) {
  options.timeout_seconds = 60;
  return options;
}

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// --- The working folder every case starts from.

// Dark-mode tissue: a 40 × 30 reference cut from the middle of an inverted texture, and a.png the
// same window moved by one row and two columns, which the first enlarge step finds.
constexpr std::uint32_t frame_width = 40;
constexpr std::uint32_t frame_height = 30;

Bytes tissue_window(const std::vector<std::uint8_t>& texture, std::uint32_t extent,
                    std::uint32_t top, std::uint32_t left) {
  Bytes window;
  for (std::uint32_t y = top; y < top + frame_height; ++y) {
    for (std::uint32_t x = left; x < left + frame_width; ++x) {
      window.push_back(static_cast<std::uint8_t>(255 - texture[std::size_t{y} * extent + x]));
    }
  }
  return window;
}

struct GoodPair {
  std::string reference_png;
  std::string entry_png;
};

const GoodPair& good_pair() {
  static const GoodPair pair = [] {
    constexpr std::uint32_t extent = 120;
    const std::vector<std::uint8_t> texture = tissue_texture(extent, extent, 10);
    const std::uint32_t top = (extent - frame_height) / 2;
    const std::uint32_t left = (extent - frame_width) / 2;
    return GoodPair{
        encode_png({frame_width, frame_height, 0, 8}, tissue_window(texture, extent, top, left)),
        encode_png({frame_width, frame_height, 0, 8},
                   tissue_window(texture, extent, top + 1, left + 2))};
  }();
  return pair;
}

void prepare_good_pair(const fs::path& dir) {
  write_file(dir / "fix_data/ref.png", good_pair().reference_png);
  write_file(dir / "ihc_data/a.png", good_pair().entry_png);
}

// What an undisturbed run of the good pair prints and writes.
struct Baseline {
  std::string threshold_line;
  std::string entry_lines;  // a.png's path line and its score line
  std::string score_lines;  // the score line alone
  std::string output;       // a_new.png
};

const Baseline& baseline() {
  static const Baseline base = [] {
    const TempDir dir;
    prepare_good_pair(dir.path());
    const ToolRun run = run_tool(dir.path(), guarded());
    EXPECT_EQ(run.exit_status, 0) << run.standard_error;
    const std::vector<std::string> lines = split_lines(run.standard_output);
    // The threshold line, the path line, one score line (the first step writes), the closing line.
    EXPECT_EQ(lines.size(), 4U) << run.standard_output;
    Baseline result;
    if (lines.size() == 4U) {
      result.threshold_line = lines[0] + "\n";
      result.score_lines = lines[2] + "\n";
      result.entry_lines = lines[1] + "\n" + result.score_lines;
    }
    result.output = read_file(dir / "a_new.png");
    EXPECT_FALSE(result.output.empty());
    return result;
  }();
  return base;
}

const std::vector<std::string> after_good_entry{"a_new.png", "fix_data", "ihc_data"};

// The run stopped at `location` with a message that starts with `message_start`, after printing
// `printed`; the working folder holds exactly `names`, and a_new.png, if among them, holds
// `a_output` (by default the complete output of the undisturbed run).
void expect_stop(const TempDir& dir, const ToolRun& run, const std::string& printed,
                 const std::string& location, const std::string& message_start,
                 const std::vector<std::string>& names = after_good_entry,
                 const std::string& a_output = baseline().output) {
  halvo::testing::expect_stop(run, location, message_start, MessageMatch::prefix);
  EXPECT_EQ(run.standard_output, printed);
  EXPECT_EQ(names_in(dir.path()), names);
  if (std::find(names.begin(), names.end(), "a_new.png") != names.end()) {
    EXPECT_TRUE(read_file(dir / "a_new.png") == a_output) << "a_new.png was changed";
  }
}

// The run went through: the good entry's lines, then `more_lines`, then the closing line.
void expect_completed(const TempDir& dir, const ToolRun& run, const std::string& more_lines,
                      const std::vector<std::string>& names = after_good_entry) {
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.standard_error, "");
  EXPECT_EQ(run.standard_output,
            baseline().threshold_line + baseline().entry_lines + more_lines + closing_line);
  EXPECT_EQ(names_in(dir.path()), names);
  EXPECT_TRUE(read_file(dir / "a_new.png") == baseline().output);
}

std::string path_line(const std::string& debug_form_of_name) {
  return "\"ihc_data/" + debug_form_of_name + "\"\n";
}

// Seven enlarge steps that count nothing: a moving image without dark pixels in Dark mode.
std::string seven_empty_steps() {
  std::string lines;
  for (int step = 0; step < 7; ++step) {
    lines += "final score = 0, x1,x0 = 0,0)\n";
  }
  return lines;
}

// --- Byte surgery on sample files.

void put_le(Bytes& bytes, std::size_t at, std::uint32_t value, int count) {
  for (int i = 0; i < count; ++i) {
    bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
  }
}
void put_be(Bytes& bytes, std::size_t at, std::uint32_t value, int count) {
  for (int i = 0; i < count; ++i) {
    bytes.at(at + static_cast<std::size_t>(i)) =
        static_cast<std::uint8_t>(value >> (8 * (count - 1 - i)));
  }
}
std::uint32_t get_le(const Bytes& bytes, std::size_t at, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) {
    value = value << 8U | bytes.at(at + static_cast<std::size_t>(i));
  }
  return value;
}

std::size_t find(const Bytes& bytes, std::string_view needle) {
  const auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  if (at == bytes.end()) {
    throw std::runtime_error("sample lacks " + std::string(needle));
  }
  return static_cast<std::size_t>(at - bytes.begin());
}

void replace_text(Bytes& bytes, std::string_view from, std::string_view to) {
  const std::size_t at = find(bytes, from);
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
              bytes.begin() + static_cast<std::ptrdiff_t>(at + from.size()));
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), to.begin(), to.end());
}

// PNG: new width and height in IHDR, its checksum made right again.
void set_png_size(Bytes& png, std::uint32_t width, std::uint32_t height) {
  put_be(png, 16, width, 4);
  put_be(png, 20, height, 4);
  put_be(png, 29, static_cast<std::uint32_t>(crc32(0L, &png[12], 17)), 4);
}

// JPEG: the offset of the baseline frame header (SOF0) marker, found by walking the segments.
std::size_t jpeg_frame_header(const Bytes& jpeg) {
  std::size_t at = 2;
  while (jpeg.at(at) == 0xFF && jpeg.at(at + 1) != 0xC0) {
    at += 2 + ((std::size_t{jpeg.at(at + 2)} << 8U) | jpeg.at(at + 3));
  }
  return at;
}

// TIFF (little-endian, as libtiff writes here): new width and height in the first directory.
void set_tiff_size(Bytes& tiff, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t directory = get_le(tiff, 4, 4);
  const std::uint32_t count = get_le(tiff, directory, 2);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = directory + 2 + 12 * std::size_t{i};
    const std::uint32_t tag = get_le(tiff, entry, 2);
    const int size = get_le(tiff, entry + 2, 2) == 3 ? 2 : 4;  // SHORT or LONG
    if (tag == 256) {
      put_le(tiff, entry + 8, width, size);
    } else if (tag == 257) {
      put_le(tiff, entry + 8, height, size);
    }
  }
}

// --- The formats.

struct Format {
  std::string extension;
  std::string name;  // as errors name it
};

const std::vector<Format>& formats() {
  static const std::vector<Format> all = [] {
    const std::map<std::string, std::string> names{
        {"png", "PNG"},  {"jpg", "JPEG"},         {"gif", "GIF"},     {"webp", "WebP"},
        {"pgm", "PNM"},  {"ppm", "PNM"},          {"pbm", "PNM"},     {"pam", "PNM"},
        {"tif", "TIFF"}, {"tga", "TGA"},          {"dds", "DDS"},     {"bmp", "BMP"},
        {"ico", "ICO"},  {"hdr", "Radiance HDR"}, {"exr", "OpenEXR"}, {"ff", "farbfeld"},
        {"qoi", "QOI"}};
    std::vector<Format> list;
    for (const std::string& extension : sample_extensions()) {
      list.push_back({extension, names.at(extension)});
    }
    return list;
  }();
  return all;
}

constexpr std::uint32_t sample_width = 16;
constexpr std::uint32_t sample_height = 12;

// A 16 × 12 picture of varied gray, so that compressed formats have data to cut into.
Bytes sample(const std::string& extension) {
  Bytes gray(std::size_t{sample_width} * sample_height);
  for (std::size_t i = 0; i < gray.size(); ++i) {
    gray[i] = static_cast<std::uint8_t>(i * 37 % 251);
  }
  return sample_file(extension, sample_width, sample_height, gray);
}

// The sample with a header that claims 30000 × 30000 pixels (the largest the format can say where
// that is less): at least 900,000,000 bytes in any layout, far over the 512 MiB decoding limit.
Bytes oversized(const std::string& extension) {
  constexpr std::uint32_t huge = 30000;
  Bytes file = sample(extension);
  if (extension == "png") {
    set_png_size(file, huge, huge);
  } else if (extension == "jpg") {
    const std::size_t frame = jpeg_frame_header(file);
    put_be(file, frame + 5, 65000, 2);
    put_be(file, frame + 7, 65000, 2);
  } else if (extension == "gif") {
    put_le(file, 6, 65535, 2);  // the logical screen, which the image is painted on
    put_le(file, 8, 65535, 2);
  } else if (extension == "webp") {
    // Lossless bitstream: 14 bits of width − 1, 14 bits of height − 1: 16384 × 16384 RGB.
    const std::uint32_t bits = get_le(file, 21, 4);
    put_le(file, 21, (bits & 0xF000'0000U) | 0x3FFFU | (0x3FFFU << 14U), 4);
  } else if (extension == "pam") {
    replace_text(file, "WIDTH 16\nHEIGHT 12", "WIDTH 30000\nHEIGHT 30000");
  } else if (extension == "pgm" || extension == "ppm" || extension == "pbm") {
    replace_text(file, "16 12", "30000 30000");
  } else if (extension == "tif") {
    set_tiff_size(file, huge, huge);
  } else if (extension == "tga") {
    put_le(file, 12, huge, 2);
    put_le(file, 14, huge, 2);
  } else if (extension == "dds") {
    put_le(file, 12, huge, 4);
    put_le(file, 16, huge, 4);
  } else if (extension == "bmp") {
    put_le(file, 18, huge, 4);
    put_le(file, 22, huge, 4);
  } else if (extension == "ico") {
    put_le(file, 22 + 4, huge, 4);  // the bitmap header of the only entry
    put_le(file, 22 + 8, 2 * huge, 4);
  } else if (extension == "hdr") {
    replace_text(file, "-Y 12 +X 16", "-Y 30000 +X 30000");
  } else if (extension == "exr") {
    const std::size_t box =
        find(file, "dataWindow") + std::string_view("dataWindow\0box2i\0", 17).size() + 4;
    put_le(file, box + 8, huge - 1, 4);
    put_le(file, box + 12, huge - 1, 4);
  } else if (extension == "ff") {
    put_be(file, 8, huge, 4);
    put_be(file, 12, huge, 4);
  } else if (extension == "qoi") {
    put_be(file, 4, huge, 4);
    put_be(file, 8, huge, 4);
  }
  return file;
}

// The sample spoilt where the format notices it: a broken checksum, a value the format does not
// allow, or a signature that is not the format's.
Bytes corrupt(const std::string& extension) {
  Bytes file = sample(extension);
  if (extension == "png") {
    file.at(find(file, "IDAT") + 6) ^= 0xFFU;  // the chunk's checksum no longer matches
  } else if (extension == "jpg") {
    file.at(jpeg_frame_header(file) + 4) = 7;  // sample precision of 7 bits
  } else if (extension == "gif") {
    file.at(13 + 3 * 256 + 10) = 12;  // LZW minimum code size past the largest, 8
  } else if (extension == "webp") {
    file.at(20) = 0;  // the lossless bitstream's signature byte
  } else if (extension == "pgm" || extension == "ppm" || extension == "pbm" || extension == "pam") {
    file.at(1) = '9';  // "P9"
  } else if (extension == "tif") {
    put_le(file, 4, 0x7FFF'FF00U, 4);  // the first directory far past the end
  } else if (extension == "tga") {
    file.at(2) = 0x7F;  // image type
  } else if (extension == "dds") {
    put_le(file, 4, 99, 4);  // header size
  } else if (extension == "bmp") {
    put_le(file, 28, 23, 2);  // bits per pixel
  } else if (extension == "ico") {
    put_le(file, 2, 7, 2);  // resource type
  } else if (extension == "hdr") {
    replace_text(file, "+X", "+Q");
  } else if (extension == "exr") {
    file.at(0) = 0;  // magic number
  } else if (extension == "ff") {
    file.at(7) = 't';  // "farbfelt"
  } else if (extension == "qoi") {
    file.at(3) = 'x';  // "qoix"
  }
  return file;
}

Bytes truncated(const std::string& extension) {
  Bytes file = sample(extension);
  file.resize(file.size() / 2);
  return file;
}

// A case that puts the hostile entry b.<extension> after a.png.
void run_format_case(const Format& format, const Bytes& file, const std::string& message_kind,
                     const RunOptions& options = {}) {
  const TempDir dir;
  prepare_good_pair(dir.path());
  const std::string name = "b." + format.extension;
  write_file(dir / "ihc_data" / name, text_of(file));
  const ToolRun run = run_tool(dir.path(), guarded(options));
  expect_stop(
      dir, run, baseline().threshold_line + baseline().entry_lines + path_line(name),
      entry_read_stop,
      failed_operation + message_kind + " (" + format.name + "): \"ihc_data/" + name + "\": ");
}

TEST(HostileInputEndToEnd, TruncatedFileOfEveryFormatStopsAtItsEntry) {
  for (const Format& format : formats()) {
    SCOPED_TRACE(format.extension);
    run_format_case(format, truncated(format.extension), "decoding error");
  }
}

TEST(HostileInputEndToEnd, CorruptFileOfEveryFormatStopsAtItsEntry) {
  for (const Format& format : formats()) {
    SCOPED_TRACE(format.extension);
    run_format_case(format, corrupt(format.extension), "decoding error");
  }
}

// Refused from the header, before any large allocation: under an address-space limit of 1 GiB a
// reader that allocated first would fail to allocate and the run would abort.
TEST(HostileInputEndToEnd, HeaderOverTheDecodingLimitIsRefusedBeforeAllocating) {
  RunOptions limited;
  if (address_space_limit_applies) {
    limited.rlimit_as = address_space_limit;
  }
  for (const Format& format : formats()) {
    SCOPED_TRACE(format.extension);
    run_format_case(format, oversized(format.extension), "memory limit exceeded", limited);
  }
}

// A sparse file of 100 GiB (a disk image, say, given an image's name) is refused by its size
// before it is read: the run neither aborts on the allocation nor reads it.
TEST(HostileInputEndToEnd, FileOverTheReadingLimitIsRefusedBeforeReading) {
  RunOptions limited;
  if (address_space_limit_applies) {
    limited.rlimit_as = address_space_limit;
  }
  const TempDir dir;
  prepare_good_pair(dir.path());
  write_file(dir / "ihc_data/b.png", "");
  fs::resize_file(dir / "ihc_data/b.png", std::uintmax_t{100} << 30);
  const ToolRun run = run_tool(dir.path(), guarded(limited));
  expect_stop(dir, run, baseline().threshold_line + baseline().entry_lines + path_line("b.png"),
              entry_read_stop,
              std::string(failed_operation) +
                  "memory limit exceeded (PNG): \"ihc_data/b.png\": the file holds more than the "
                  "reading limit of 1073741824 bytes");
}

// The sample with no columns (or no rows), where the format can say so.
Bytes without_pixels(const std::string& extension, bool no_columns) {
  const std::uint32_t width = no_columns ? 0 : sample_width;
  const std::uint32_t height = no_columns ? sample_height : 0;
  if (extension == "png") {
    Bytes file = sample(extension);
    set_png_size(file, width, height);
    return file;
  }
  if (extension == "jpg") {
    Bytes file = sample(extension);
    const std::size_t frame = jpeg_frame_header(file);
    put_be(file, frame + 5, height, 2);
    put_be(file, frame + 7, width, 2);
    return file;
  }
  if (extension == "gif") {
    Bytes file = sample(extension);
    put_le(file, 6, width, 2);  // the logical screen; the image lies outside it
    put_le(file, 8, height, 2);
    return file;
  }
  if (extension == "qoi") {
    Bytes file = sample(extension);
    put_be(file, 4, width, 4);
    put_be(file, 8, height, 4);
    return file;
  }
  if (extension == "webp") {
    // The lossless header stores width − 1 and height − 1; the one before 1 is the largest.
    return {};
  }
  if (extension == "tif") {
    Bytes file = sample(extension);
    set_tiff_size(file, width, height);
    return file;
  }
  if (extension == "exr") {
    Bytes file = sample(extension);
    const std::size_t box =
        find(file, "dataWindow") + std::string_view("dataWindow\0box2i\0", 17).size() + 4;
    put_le(file, no_columns ? box + 8 : box + 12, static_cast<std::uint32_t>(-1), 4);
    return file;
  }
  return sample_file(extension, width, height, std::uint8_t{100});
}

// Formats whose readers deliver an image without pixels; the others refuse one.
bool delivers_empty_image(const std::string& extension) {
  for (const char* format :
       {"pgm", "ppm", "pbm", "pam", "tga", "bmp", "ico", "hdr", "ff", "gif", "dds"}) {
    if (extension == format) {
      return true;
    }
  }
  return false;
}

// An entry without pixels is no failure: it fits as an all-white plane, which counts nothing in
// Dark mode, so all seven steps end on the border and no output is written.
TEST(HostileInputEndToEnd, ImageWithoutPixelsRunsSevenEmptyStepsOrIsRefused) {
  for (const Format& format : formats()) {
    for (const bool no_columns : {true, false}) {
      SCOPED_TRACE(format.extension + (no_columns ? ", no columns" : ", no rows"));
      const Bytes file = without_pixels(format.extension, no_columns);
      if (file.empty()) {
        continue;
      }
      if (!delivers_empty_image(format.extension)) {
        run_format_case(format, file, "decoding error");
        continue;
      }
      const TempDir dir;
      prepare_good_pair(dir.path());
      const std::string name = "b." + format.extension;
      write_file(dir / "ihc_data" / name, text_of(file));
      const ToolRun run = run_tool(dir.path(), guarded());
      expect_completed(dir, run, path_line(name) + seven_empty_steps());
    }
  }
}

// --- Entries that are not regular files.

TEST(HostileInputEndToEnd, EntryThatIsNoRegularFileStopsAtItsEntry) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // makes ihc_data/b.png
    std::string error;
  };
  const std::string subject = "input/output error: \"ihc_data/b.png\": ";
  const Case cases[] = {
      {"folder", [](const fs::path& entry) { fs::create_directory(entry); },
       subject + "EISDIR (21): Is a directory"},
      // Opened without waiting for a writer, then refused by its kind.
      {"named pipe", [](const fs::path& entry) { ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0); },
       subject + "not a regular file: named pipe"},
      {"link to a device that never ends",
       [](const fs::path& entry) { fs::create_symlink("/dev/zero", entry); },
       subject + "not a regular file: character device"},
      // Also what a file removed between the listing and its turn looks like.
      {"dangling link", [](const fs::path& entry) { fs::create_symlink("gone.png", entry); },
       subject + "ENOENT (2): No such file or directory"},
      {"link loop", [](const fs::path& entry) { fs::create_symlink("b.png", entry); },
       subject + "ELOOP (40): Too many levels of symbolic links"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const TempDir dir;
    prepare_good_pair(dir.path());
    test.make(dir / "ihc_data/b.png");
    const ToolRun run = run_tool(dir.path(), guarded());
    expect_stop(dir, run, baseline().threshold_line + baseline().entry_lines + path_line("b.png"),
                entry_read_stop, failed_operation + test.error);
  }
}

// --- Outputs that cannot be written. (A folder in the way of the output is covered with the
// other alignment runs.)

TEST(HostileInputEndToEnd, FullDiskLeavesTheOlderFileOfTheSameName) {
  // The file-size limit makes the write fail part-way with EFBIG, as a full disk would with
  // ENOSPC: the temporary file is removed and the older a_new.png stays as it was.
  const TempDir dir;
  prepare_good_pair(dir.path());
  const std::string older = "an older result of a.png";
  write_file(dir / "a_new.png", older);
  RunOptions options;
  options.rlimit_fsize = 256;
  ASSERT_GT(baseline().output.size(), options.rlimit_fsize);
  const ToolRun run = run_tool(dir.path(), guarded(options));
  expect_stop(dir, run, baseline().threshold_line + baseline().entry_lines, output_write_stop,
              std::string(failed_operation) +
                  "input/output error: \"a_new.png\": EFBIG (27): File too large",
              after_good_entry, older);
}

TEST(HostileInputEndToEnd, ReadOnlyWorkingFolderStopsAtTheFirstOutput) {
  const TempDir dir;
  prepare_good_pair(dir.path());
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  RunOptions options;
  if (::geteuid() == 0) {
    options.run_as_user = 65534;  // root writes anywhere; the unprivileged "nobody" cannot
  }
  const ToolRun run = run_tool(dir.path(), guarded(options));
  if (run.exit_status == 127 && run.standard_error.empty()) {
    GTEST_SKIP() << "the tool cannot be started as an unprivileged user from this build folder";
  }
  expect_stop(dir, run, baseline().threshold_line + baseline().entry_lines, output_write_stop,
              std::string(failed_operation) +
                  "input/output error: \"a_new.png\": EACCES (13): Permission denied",
              {"fix_data", "ihc_data"});
}

// A file name has at most 255 bytes. The temporary file beside the output is named after it,
// shortened to fit; the output name itself cannot be shortened.
TEST(HostileInputEndToEnd, OutputNameOverTheLongestFileNameStopsCleanly) {
  const TempDir dir;
  prepare_good_pair(dir.path());
  const std::string longest_stem = "b" + std::string(246, 'x');   // 247 + 8 = 255 bytes
  const std::string too_long_stem = "c" + std::string(250, 'x');  // a 255-byte entry name
  write_file(dir / "ihc_data" / (longest_stem + ".png"), good_pair().entry_png);
  write_file(dir / "ihc_data" / (too_long_stem + ".png"), good_pair().entry_png);
  const ToolRun run = run_tool(dir.path(), guarded());
  std::vector<std::string> names = after_good_entry;
  names.insert(names.begin() + 1, longest_stem + "_new.png");
  expect_stop(dir, run,
              baseline().threshold_line + baseline().entry_lines +
                  path_line(longest_stem + ".png") + baseline().score_lines +
                  path_line(too_long_stem + ".png") + baseline().score_lines,
              output_write_stop,
              failed_operation + ("input/output error: \"" + too_long_stem +
                                  "_new.png\": ENAMETOOLONG (36): File name too long"),
              names);
  EXPECT_TRUE(read_file(dir / (longest_stem + "_new.png")) == baseline().output);
}

// --- Names.

TEST(HostileInputEndToEnd, NamesThatAreNotUtf8ArePassedOverSilently) {
  const TempDir dir;
  prepare_good_pair(dir.path());
  write_file(dir / "fix_data/\xfe.png", "not an image");
  write_file(dir / "ihc_data/b\xff.png", "not an image");
  write_file(dir / "ihc_data/c\xc3(.png", "not an image");  // a broken two-byte sequence
  const ToolRun run = run_tool(dir.path(), guarded());
  expect_completed(dir, run, "");
}

TEST(HostileInputEndToEnd, PathLineEscapesEveryKindOfCharacter) {
  const TempDir dir;
  prepare_good_pair(dir.path());
  // Tab, carriage return, line feed, backslash, both quotes, two control characters and a
  // combining mark; the output keeps the name as it is.
  const std::string stem = "b\t\r\n\\\"'\x01\x7f\u0301";
  write_file(dir / "ihc_data" / (stem + ".png"), good_pair().entry_png);
  const ToolRun run = run_tool(dir.path(), guarded());
  std::vector<std::string> names = after_good_entry;
  names.insert(names.begin() + 1, stem + "_new.png");
  expect_completed(
      dir, run,
      path_line("b\\t\\r\\n\\\\\\\"\\'\\u{1}\\u{7f}\\u{301}.png") + baseline().score_lines, names);
  EXPECT_TRUE(read_file(dir / (stem + "_new.png")) == baseline().output);
}

// --- Standard output that takes nothing: the first line stops the run; nothing is written.

TEST(HostileInputEndToEnd, StandardOutputThatCannotBeWrittenStopsTheRun) {
  struct Case {
    const char* name;
    RunOptions options;
    std::string error;
  };
  RunOptions full;
  full.stdout_path = "/dev/full";
  RunOptions closed;
  closed.close_stdout = true;
  const Case cases[] = {
      {"full device", full, "ENOSPC (28): No space left on device"},
      {"closed", closed, "EBADF (9): Bad file descriptor"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const TempDir dir;
    prepare_good_pair(dir.path());
    const ToolRun run = run_tool(dir.path(), guarded(test.options));
    expect_stop(
        dir, run, "", "24:5",
        std::string(failed_print) + "input/output error: \"standard output\": " + test.error,
        {"fix_data", "ihc_data"});
  }
}

// --- What a file says never reaches the terminal raw.

namespace quoting {

// Standard error after a stop: valid UTF-8, and no control character (C0, DEL or C1) but the
// line feeds that end its three lines.
void expect_printable_diagnostic(const std::string& text) {
  EXPECT_TRUE(halvo::text::is_valid_utf8(text)) << text;
  std::size_t line_feeds = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++line_feeds;
    }
    EXPECT_FALSE((byte < 0x20 && byte != '\n') || byte == 0x7F) << "byte " << int{byte} << " at " << i;
    const bool c1_control = byte == 0xC2 && i + 1 < text.size() &&
                            static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    EXPECT_FALSE(c1_control) << "C1 control at " << i;
  }
  EXPECT_EQ(line_feeds, 3U);
}

// A field holding an escape sequence (ESC [ 3 1 m), BEL, form feed, a C1 control and a lone 0xFF,
// as the reason shows it; and a field longer than the longest quoted field (64 bytes).
const std::string control_field = "A\x1b[31mB\x07" "C\x0c" "D\xc2\x9b" "E\xff";
const std::string control_shown = "A\\u{1b}[31mB\\u{7}C\\u{c}D\\u{9b}E\\xff";
const std::string long_field(100, 'x');
const std::string long_shown = std::string(64, 'x') + "...";

std::string pam_with_line(const std::string& line) {
  return "P7\n" + line + "\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x80";
}
std::string pam_with_tuple_type(const std::string& type) {
  return "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE " + type + "\nENDHDR\n\x80";
}
std::string hdr_with_format(const std::string& format) {
  return "#?RADIANCE\nFORMAT=" + format + "\n\n-Y 1 +X 1\n\x80\x80\x80\x80";
}
std::string hdr_with_resolution(const std::string& line) {
  return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n" + line + "\n\x80\x80\x80\x80";
}

}  // namespace quoting

// One row per place where a reader quotes a file's bytes in its reason. (Library messages go
// through the same rendering; the error's own unit test covers line feeds and long reasons.)
TEST(HostileInputEndToEnd, FileContentInADiagnosticIsEscapedAndCut) {
  using namespace quoting;
  struct Place {
    const char* name;
    std::string extension;
    std::string format_name;
    std::function<std::string(const std::string&)> file;
    std::string control_reason;
    std::string long_reason;
  };
  const Place places[] = {
      {"PAM header line", "pam", "PNM", pam_with_line,
       "malformed header line \"" + control_shown + "\"", "malformed header line \"" + long_shown + "\""},
      {"PAM tuple type", "pam", "PNM", pam_with_tuple_type,
       "unsupported tuple type \"" + control_shown + "\" of depth 1",
       "unsupported tuple type \"" + long_shown + "\" of depth 1"},
      // The whole FORMAT line is the field here.
      {"Radiance FORMAT line", "hdr", "Radiance HDR", hdr_with_format,
       "unsupported FORMAT=" + control_shown, "unsupported FORMAT=" + std::string(57, 'x') + "..."},
      {"Radiance resolution line", "hdr", "Radiance HDR", hdr_with_resolution,
       "unsupported resolution line \"" + control_shown + "\"",
       "unsupported resolution line \"" + long_shown + "\""},
  };
  for (const Place& place : places) {
    for (const bool long_one : {false, true}) {
      SCOPED_TRACE(std::string(place.name) + (long_one ? ", long field" : ", control characters"));
      const TempDir dir;
      prepare_good_pair(dir.path());
      const std::string name = "b." + place.extension;
      write_file(dir / "ihc_data" / name, place.file(long_one ? long_field : control_field));
      const ToolRun run = run_tool(dir.path(), guarded());
      const std::string message = failed_operation + ("decoding error (" + place.format_name +
                                                      "): \"ihc_data/" + name + "\": ") +
                                  (long_one ? place.long_reason : place.control_reason);
      expect_stop(dir, run, baseline().threshold_line + baseline().entry_lines + path_line(name),
                  entry_read_stop, message);
      const std::vector<std::string> lines = split_lines(run.standard_error);
      if (lines.size() == 3) {
        EXPECT_EQ(lines[1], message);
      }
      expect_printable_diagnostic(run.standard_error);
    }
  }
}

// --- Ancillary data is not decoded: a chunk that inflates to gigabytes costs nothing.

namespace bombs {

// A valid zlib stream of `pieces` × 16 MiB zero bytes. After a full flush the compressor starts
// afresh, so the compressed form of every further piece is the same bytes, repeated here instead
// of compressing gigabytes; the Adler-32 checksum is combined arithmetically.
std::string zlib_zeros(unsigned pieces) {
  constexpr uInt piece_size = 16U << 20U;
  const std::vector<Bytef> zeros(piece_size, 0);
  z_stream stream{};
  EXPECT_EQ(deflateInit(&stream, 9), Z_OK);
  std::vector<Bytef> out(piece_size);
  const auto compress = [&](int flush, uInt input) {
    stream.next_in = const_cast<Bytef*>(zeros.data());
    stream.avail_in = input;
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_NE(deflate(&stream, flush), Z_STREAM_ERROR);
    return std::string(reinterpret_cast<const char*>(out.data()), out.size() - stream.avail_out);
  };
  const std::string first = compress(Z_FULL_FLUSH, piece_size);  // the zlib header, then a piece
  const std::string piece = compress(Z_FULL_FLUSH, piece_size);
  std::string ending = compress(Z_FINISH, 0);  // the final block and a checksum to replace
  deflateEnd(&stream);
  std::string result = first;
  for (unsigned i = 1; i < pieces; ++i) {
    result += piece;
  }
  const uLong piece_adler = adler32(adler32(0, nullptr, 0), zeros.data(), piece_size);
  uLong adler = piece_adler;
  for (unsigned i = 1; i < pieces; ++i) {
    adler = adler32_combine(adler, piece_adler, piece_size);
  }
  ending.replace(ending.size() - 4, 4, be32(static_cast<std::uint32_t>(adler)));
  return result + ending;
}

// 96 pieces: 1.5 GiB once inflated, about 1.5 MB compressed.
const std::string& gigabyte_stream() {
  static const std::string stream = zlib_zeros(96);
  return stream;
}

// `png` with `chunk` inserted before its first IDAT chunk, or before IEND when `after_image`.
std::string with_chunk(const std::string& png, const std::string& chunk, bool after_image) {
  const std::size_t at = png.find(after_image ? "IEND" : "IDAT") - 4;
  return png.substr(0, at) + chunk + png.substr(at);
}

// An icon whose only entry is `png`.
std::string icon_of(const std::string& png) {
  std::string icon("\0\0\1\0\1\0", 6);
  icon += static_cast<char>(frame_width);
  icon += static_cast<char>(frame_height);
  icon += std::string("\0\0\1\0\x20\0", 6);  // colours, reserved, planes, 32 bits
  const auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8U),
                       static_cast<char>(v >> 16U), static_cast<char>(v >> 24U)};
  };
  icon += le32(static_cast<std::uint32_t>(png.size())) + le32(22);
  return icon + png;
}

}  // namespace bombs

// The entry a.png with an ancillary chunk that inflates to 1.5 GiB: read as a.png is, under an
// address-space limit of 1 GiB, and aligned to the same output.
TEST(HostileInputEndToEnd, CompressedAncillaryChunksAreNotInflated) {
  using namespace bombs;
  const std::string z = gigabyte_stream();
  const std::string png = good_pair().entry_png;
  const std::string ztxt = png_chunk("zTXt", std::string("Comment\0\0", 9) + z);
  const std::string iccp = png_chunk("iCCP", std::string("ICC profile\0\0", 13) + z);
  const std::string itxt = png_chunk("iTXt", std::string("XML:com.adobe.xmp\0\1\0\0\0", 22) + z);
  struct Case {
    const char* name;
    std::string file_name;
    std::string bytes;
  };
  const Case cases[] = {
      {"zTXt before the image data", "b.png", with_chunk(png, ztxt, false)},
      {"iCCP before the image data", "b.png", with_chunk(png, iccp, false)},
      {"iTXt after the image data", "b.png", with_chunk(png, itxt, true)},
      {"iCCP in the PNG entry of an icon", "b.ico", icon_of(with_chunk(png, iccp, false))},
  };
  RunOptions limited;
  if (address_space_limit_applies) {
    limited.rlimit_as = address_space_limit;
  }
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const TempDir dir;
    prepare_good_pair(dir.path());
    write_file(dir / "ihc_data" / test.file_name, test.bytes);
    const ToolRun run = run_tool(dir.path(), guarded(limited));
    std::vector<std::string> names = after_good_entry;
    names.insert(names.begin() + 1, "b_new.png");
    expect_completed(dir, run, path_line(test.file_name) + baseline().score_lines, names);
    EXPECT_TRUE(read_file(dir / "b_new.png") == baseline().output);
  }
}

// --- Damaged chunks the decoder reads are refused, the last one included.

TEST(HostileInputEndToEnd, PngWithAWrongChunkChecksumIsRefused) {
  using namespace bombs;
  const std::string png = good_pair().entry_png;
  // The CRC of the chunk of type `type` (its last occurrence) with one bit flipped.
  const auto spoilt_crc = [](std::string file, const std::string& type) {
    const std::size_t at = file.rfind(type) - 4;
    const std::size_t length = (std::size_t{static_cast<unsigned char>(file[at])} << 24U) |
                               (std::size_t{static_cast<unsigned char>(file[at + 1])} << 16U) |
                               (std::size_t{static_cast<unsigned char>(file[at + 2])} << 8U) |
                               static_cast<unsigned char>(file[at + 3]);
    file[at + 8 + length] = static_cast<char>(file[at + 8 + length] ^ 0x01);
    return file;
  };
  // The same image data split in two IDAT chunks, so that one is not the last.
  const std::size_t idat = png.find("IDAT") - 4;
  const std::size_t data_length = png.find("IEND") - 4 - idat - 12;
  const std::string data = png.substr(idat + 8, data_length);
  const std::string split = png.substr(0, idat) + png_chunk("IDAT", data.substr(0, 10)) +
                            png_chunk("IDAT", data.substr(10)) + png_chunk("IEND", "");
  struct Case {
    const char* name;
    std::string file_name;
    std::string bytes;
  };
  const Case cases[] = {
      {"the only IDAT chunk", "b.png", spoilt_crc(png, "IDAT")},
      {"the last of two IDAT chunks", "b.png", spoilt_crc(split, "IDAT")},
      {"IEND", "b.png", spoilt_crc(png, "IEND")},
      {"IDAT of the PNG entry of an icon", "b.ico", icon_of(spoilt_crc(png, "IDAT"))},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const TempDir dir;
    prepare_good_pair(dir.path());
    write_file(dir / "ihc_data" / test.file_name, test.bytes);
    const ToolRun run = run_tool(dir.path(), guarded());
    const std::string format = test.file_name == "b.ico" ? "ICO" : "PNG";
    expect_stop(dir, run,
                baseline().threshold_line + baseline().entry_lines + path_line(test.file_name),
                entry_read_stop,
                failed_operation + ("decoding error (" + format + "): \"ihc_data/" +
                                    test.file_name + "\": "));
  }
}

// --- A header that claims more than the file can hold is refused before the pixels are
// allocated: under an address-space limit of 128 MiB, allocating them would fail.

TEST(HostileInputEndToEnd, HeaderClaimingMoreThanTheFileHoldsIsRefusedBeforeAllocating) {
  constexpr std::uint32_t claimed = 12000;  // 144 MB gray, 432 MB RGB: within the decoding limit
  Bytes jpeg = sample("jpg");
  const std::size_t frame = jpeg_frame_header(jpeg);
  put_be(jpeg, frame + 5, claimed, 2);
  put_be(jpeg, frame + 7, claimed, 2);
  Bytes bmp = sample("bmp");
  put_le(bmp, 18, claimed, 4);
  put_le(bmp, 22, claimed, 4);
  Bytes ppm = sample("ppm");
  replace_text(ppm, "16 12", "12000 12000");
  RunOptions limited;
  if (address_space_limit_applies) {
    limited.rlimit_as = 128ULL << 20U;
  }
  const std::pair<std::string, Bytes> cases[] = {{"jpg", jpeg}, {"bmp", bmp}, {"ppm", ppm}};
  for (const auto& [extension, file] : cases) {
    SCOPED_TRACE(extension);
    const auto format = std::ranges::find(formats(), extension, &Format::extension);
    ASSERT_NE(format, formats().end());
    run_format_case(*format, file, "decoding error", limited);
  }
}

}  // namespace
}  // namespace halvo::testing
