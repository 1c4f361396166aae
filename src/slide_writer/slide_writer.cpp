#include "slide_writer/slide_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include <tiffio.h>
#include <vips/vips.h>

#include "handles/release.hpp"
#include "handles/sync.hpp"
#include "slide_writer/resample.hpp"

namespace halvo::slide_writer {

namespace {

using failure::Error;
using failure::Result;
using Image = std::unique_ptr<VipsImage, handles::Release<g_object_unref>>;
using Source = std::unique_ptr<VipsSource, handles::Release<g_object_unref>>;

constexpr int tile_side = 256;
constexpr double white_level = 255.0;
// A classic TIFF addresses 4 GiB. JPEG tiles are smaller than the pixels they hold on tissue and
// glass, but can grow past them on noise at high quality, so the pyramid is written as BigTIFF
// once its uncompressed pixels (level 0 and the halvings, 4/3 of level 0) reach half of that.
constexpr double classic_tiff_pixel_bytes = 2.0 * 1024 * 1024 * 1024;

// libvips's error buffer as one line (its messages end in newlines, several may be queued),
// then cleared.
std::string take_vips_error() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  std::string line;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (end > start) {
      if (!line.empty()) {
        line += "; ";
      }
      line.append(text, start, end - start);
    }
    start = end + 1;
  }
  return line.empty() ? std::string("libvips gave no reason") : line;
}

std::string input_subject(const std::string& input) {
  return input == "-" ? std::string("standard input") : input;
}

Error reading_error(const std::string& input) {
  Error error = failure::decoding_error("", take_vips_error());
  error.subject = input_subject(input);
  return error;
}

// A VipsArrayDouble of `count` white levels, released with its owner.
struct ArrayRelease {
  void operator()(VipsArrayDouble* array) const noexcept { vips_area_unref(VIPS_AREA(array)); }
};
using DoubleArray = std::unique_ptr<VipsArrayDouble, ArrayRelease>;

DoubleArray white(int count) {
  const std::vector<double> levels(static_cast<std::size_t>(std::max(count, 1)), white_level);
  return DoubleArray(vips_array_double_new(levels.data(), static_cast<int>(levels.size())));
}

// Whether the placement reads the slide's rows top to bottom, as a stream on standard input
// gives them: an exact placement without a turn (a left-right mirror keeps the rows' order).
bool reads_top_to_bottom(const std::optional<ExactPlacement>& exact) {
  return exact && exact->quarter_turns == 0;
}

// A file descriptor, closed with its owner.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  Descriptor(Descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(descriptor_, other.descriptor_);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }
  [[nodiscard]] int get() const { return descriptor_; }

 private:
  int descriptor_ = -1;
};

std::string folder_of(const std::string& path) {
  const std::filesystem::path target(path);
  return target.has_parent_path() ? target.parent_path().string() : std::string(".");
}

// A file without a name in `folder`, gone with its last descriptor whatever ends the process.
Result<Descriptor> nameless_file(const std::string& folder) {
  int descriptor = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (descriptor < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = (std::filesystem::path(folder) / ".halvo_slide_writer.XXXXXX").string();
    descriptor = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor >= 0) {
      ::unlink(name.c_str());
    }
  }
  if (descriptor < 0) {
    return tl::unexpected(failure::io_error(folder, errno));
  }
  return Descriptor(descriptor);
}

// Level 0 of the slide, and the spool file it may be read from.
struct LevelZero {
  Image image;
  Descriptor spool;
};

// A file is read with random access (its loader reads tiles as they are asked for). A stream on
// standard input that the placement reads in order is decoded as it comes. One that must be read
// out of order (a turn) is first written as an uncompressed tiled TIFF into a nameless file in
// `spool_folder` and read back tile by tile: libvips would otherwise hold the whole stream in
// memory, and a raw copy would be mapped whole.
Result<LevelZero> open_level_zero(const std::string& input, bool sequential,
                                  const std::string& spool_folder) {
  VipsImage* image = nullptr;
  if (input != "-") {
    image = vips_image_new_from_file(input.c_str(), "access", VIPS_ACCESS_RANDOM, "fail_on",
                                     VIPS_FAIL_ON_ERROR, nullptr);
    if (image == nullptr) {
      return tl::unexpected(reading_error(input));
    }
    return LevelZero{Image(image), Descriptor()};
  }
  Source source(vips_source_new_from_descriptor(STDIN_FILENO));
  if (!source || vips_ppmload_source(source.get(), &image, "access", VIPS_ACCESS_SEQUENTIAL,
                                     "fail_on", VIPS_FAIL_ON_ERROR, nullptr) != 0) {
    return tl::unexpected(reading_error(input));
  }
  Image stream(image);
  if (sequential) {
    return LevelZero{std::move(stream), Descriptor()};
  }
  auto spool = nameless_file(spool_folder);
  if (!spool) {
    return tl::unexpected(spool.error());
  }
  const std::string path = "/proc/self/fd/" + std::to_string(spool->get());
  const double bytes = static_cast<double>(stream->Xsize) * stream->Ysize * stream->Bands *
                       vips_format_sizeof(stream->BandFmt);
  if (vips_tiffsave(stream.get(), path.c_str(), "tile", TRUE, "tile_width", tile_side,
                    "tile_height", tile_side, "compression", VIPS_FOREIGN_TIFF_COMPRESSION_NONE,
                    "bigtiff", bytes >= classic_tiff_pixel_bytes, nullptr) != 0 ||
      vips_tiffload(path.c_str(), &image, "access", VIPS_ACCESS_RANDOM, "fail_on",
                    VIPS_FAIL_ON_ERROR, nullptr) != 0) {
    return tl::unexpected(reading_error(input));
  }
  return LevelZero{Image(image), std::move(*spool)};
}

// Runs one libvips operation whose result lands in `out`; the error names the input.
template <class Operation>
Result<Image> step(const std::string& input, Operation&& operation) {
  VipsImage* out = nullptr;
  if (operation(&out) != 0) {
    return tl::unexpected(reading_error(input));
  }
  return Image(out);
}

// 8-bit RGB, or 8-bit gray for a one-band slide: alpha composited on white, other formats and
// colour spaces converted.
Result<Image> eight_bit(Image image, const std::string& input) {
  if (vips_image_hasalpha(image.get())) {
    const DoubleArray background = white(image->Bands - 1);
    auto flattened = step(input, [&](VipsImage** out) {
      return vips_flatten(image.get(), out, "background", background.get(), nullptr);
    });
    if (!flattened) {
      return flattened;
    }
    image = std::move(*flattened);
  }
  if (image->BandFmt == VIPS_FORMAT_UCHAR && (image->Bands == 1 || image->Bands == 3)) {
    return image;
  }
  const VipsInterpretation target =
      image->Bands < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  auto converted = step(
      input, [&](VipsImage** out) { return vips_colourspace(image.get(), out, target, nullptr); });
  if (!converted) {
    return converted;
  }
  image = std::move(*converted);
  if (image->Bands > 3) {
    auto three = step(input, [&](VipsImage** out) {
      return vips_extract_band(image.get(), out, 0, "n", 3, nullptr);
    });
    if (!three) {
      return three;
    }
    image = std::move(*three);
  }
  if (image->BandFmt != VIPS_FORMAT_UCHAR) {
    return step(input, [&](VipsImage** out) { return vips_cast_uchar(image.get(), out, nullptr); });
  }
  return image;
}

// A position on the frame's axis, clamped to where it still decides what is seen: a slide that
// starts at or beyond the frame's far side, or ends at or before its near side, shows nothing.
int clamp_position(std::int64_t position, std::int64_t slide_side, std::int64_t frame_side) {
  return static_cast<int>(std::clamp(position, -slide_side, frame_side));
}

Result<Image> place_exactly(Image image, const ExactPlacement& placement, Size frame,
                            const std::string& input) {
  if (placement.mirror) {
    auto flipped = step(input, [&](VipsImage** out) {
      return vips_flip(image.get(), out, VIPS_DIRECTION_HORIZONTAL, nullptr);
    });
    if (!flipped) {
      return flipped;
    }
    image = std::move(*flipped);
  }
  if (placement.quarter_turns != 0) {
    const VipsAngle angle = placement.quarter_turns == 1   ? VIPS_ANGLE_D90
                            : placement.quarter_turns == 2 ? VIPS_ANGLE_D180
                                                           : VIPS_ANGLE_D270;
    auto turned =
        step(input, [&](VipsImage** out) { return vips_rot(image.get(), out, angle, nullptr); });
    if (!turned) {
      return turned;
    }
    image = std::move(*turned);
  }
  const int left = clamp_position(placement.left, image->Xsize, frame.width);
  const int top = clamp_position(placement.top, image->Ysize, frame.height);
  const DoubleArray background = white(image->Bands);
  return step(input, [&](VipsImage** out) {
    return vips_embed(image.get(), out, left, top, static_cast<int>(frame.width),
                      static_cast<int>(frame.height), "extend", VIPS_EXTEND_BACKGROUND,
                      "background", background.get(), nullptr);
  });
}

// Any other map: bilinear interpolation on white (resample_bilinear), in index space, where
// output pixel (X, Y) samples the input at the index-space point the inverse sends it to.
Result<Image> place_by_interpolation(Image image, const Matrix& matrix, Size frame,
                                     const std::string& input) {
  const std::optional<Matrix> to_input = invert(index_space(matrix));
  if (!to_input) {
    vips_error("halvo_slide_writer", "%s", "the matrix cannot be inverted");
    return tl::unexpected(reading_error(input));
  }
  return step(input, [&](VipsImage** out) {
    return resample_bilinear(image.get(), out, *to_input, frame);
  });
}

// The temporary file while it is written: removed on every way out but a completed commit.
class PendingOutput {
 public:
  explicit PendingOutput(std::string path) : path_(std::move(path)) {}
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  ~PendingOutput() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }

  // Synced, renamed to `output`, and the folder synced so that the name lasts.
  Result<void> commit(const std::string& output) {
    const int descriptor = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
      return tl::unexpected(failure::io_error(path_, errno));
    }
    const int sync_error = handles::sync_descriptor(descriptor);
    ::close(descriptor);
    if (sync_error != 0) {
      return tl::unexpected(failure::io_error(path_, sync_error));
    }
    if (::rename(path_.c_str(), output.c_str()) != 0) {
      return tl::unexpected(failure::io_error(output, errno));
    }
    path_.clear();
    const std::string folder = folder_of(output);
    const int folder_descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_descriptor >= 0) {
      handles::sync_descriptor(folder_descriptor);
      ::close(folder_descriptor);
    }
    return {};
  }

 private:
  std::string path_;
};

// Once the pixels are computed, or their computation has failed: a failure's reason is in
// libvips's error buffer already, before the writer cleans up.
void report_end(VipsImage* /*image*/, VipsProgress* /*progress*/, gpointer observer) {
  const auto* watching = static_cast<const Observer*>(observer);
  const char* reason = vips_error_buffer();
  if (watching->failing && reason != nullptr && *reason != '\0') {
    std::string line = reason;
    std::replace(line.begin(), line.end(), '\n', ' ');
    while (!line.empty() && line.back() == ' ') {
      line.pop_back();
    }
    watching->failing(line);
  }
}

void report_progress(VipsImage* /*image*/, VipsProgress* progress, gpointer observer) {
  const auto* watching = static_cast<const Observer*>(observer);
  if (watching->progress) {
    watching->progress(progress->percent);
  }
}

// libvips writes level 0's resolution tags on every level of the pyramid. Each level's own
// resolution is level 0's times its share of level 0's width (height), so that a viewer or a
// library that reads a level by itself states its true pixel size. The directories are rewritten
// in place at the end of the file.
Result<void> scale_level_resolutions(const std::string& path) {
  using TiffHandle = std::unique_ptr<TIFF, handles::Release<TIFFClose>>;
  const auto failed = [&] {
    return tl::unexpected(failure::encoding_error("TIFF", take_vips_error()));
  };
  vips_error_clear();  // libvips routes libtiff's messages into its error buffer
  const TiffHandle tiff(TIFFOpen(path.c_str(), "r+"));
  if (!tiff) {
    return failed();
  }
  std::uint32_t base_width = 0;
  std::uint32_t base_height = 0;
  float base_x = 0;
  float base_y = 0;
  if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &base_width) == 0 ||
      TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &base_height) == 0 ||
      TIFFGetField(tiff.get(), TIFFTAG_XRESOLUTION, &base_x) == 0 ||
      TIFFGetField(tiff.get(), TIFFTAG_YRESOLUTION, &base_y) == 0 || base_width == 0 ||
      base_height == 0) {
    return failed();
  }
  for (tdir_t level = 1; TIFFSetDirectory(tiff.get(), level) != 0; ++level) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) == 0 ||
        TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) == 0) {
      return failed();
    }
    const double x = static_cast<double>(base_x) * width / base_width;
    const double y = static_cast<double>(base_y) * height / base_height;
    if (TIFFSetField(tiff.get(), TIFFTAG_XRESOLUTION, x) == 0 ||
        TIFFSetField(tiff.get(), TIFFTAG_YRESOLUTION, y) == 0 ||
        TIFFRewriteDirectory(tiff.get()) == 0) {
      return failed();
    }
  }
  if (TIFFFlush(tiff.get()) == 0) {
    return failed();
  }
  return {};
}

Result<void> save_pyramid(VipsImage* image, const Arguments& arguments, const std::string& path,
                          const Observer& observer) {
  // Without a pixel size the tags say libvips's own 1 pixel per mm, which no microscope scans at.
  const double pixels_per_mm_x = arguments.pixel_size ? 1000.0 / arguments.pixel_size->x : 1.0;
  const double pixels_per_mm_y = arguments.pixel_size ? 1000.0 / arguments.pixel_size->y : 1.0;
  VipsImage* tagged = nullptr;
  if (vips_copy(image, &tagged, "xres", pixels_per_mm_x, "yres", pixels_per_mm_y, "interpretation",
                image->Bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB,
                nullptr) != 0) {
    return tl::unexpected(failure::encoding_error("TIFF", take_vips_error()));
  }
  const Image owned(tagged);
  vips_image_remove(tagged, "image-description");
  const double pixel_bytes = static_cast<double>(tagged->Xsize) *
                             static_cast<double>(tagged->Ysize) * tagged->Bands * 4.0 / 3.0;
  vips_error_clear();
  vips_image_set_progress(tagged, TRUE);
  g_signal_connect(tagged, "posteval", G_CALLBACK(report_end), const_cast<Observer*>(&observer));
  g_signal_connect(tagged, "eval", G_CALLBACK(report_progress), const_cast<Observer*>(&observer));
  if (vips_tiffsave(tagged, path.c_str(), "tile", TRUE, "tile_width", tile_side, "tile_height",
                    tile_side, "pyramid", TRUE, "subifd", FALSE, "compression",
                    VIPS_FOREIGN_TIFF_COMPRESSION_JPEG, "Q", arguments.quality, "bigtiff",
                    pixel_bytes >= classic_tiff_pixel_bytes, "resunit",
                    VIPS_FOREIGN_TIFF_RESUNIT_CM, "strip", TRUE, nullptr) != 0) {
    return tl::unexpected(failure::encoding_error("TIFF", take_vips_error()));
  }
  return scale_level_resolutions(path);
}

}  // namespace

Result<std::string> create_temporary(const std::string& output) {
  const std::string folder = folder_of(output);
  std::string hidden(1, '.');
  hidden.append(std::filesystem::path(output).filename().string()).append(".XXXXXX");
  std::string name = (std::filesystem::path(folder) / hidden).string();
  const int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
  if (descriptor < 0) {
    return tl::unexpected(failure::io_error(folder, errno));
  }
  // mkstemp makes the file private; the finished slide gets what a new file gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const int chmod_status = ::fchmod(descriptor, 0666 & ~mask);
  const int chmod_error = errno;
  ::close(descriptor);
  if (chmod_status != 0) {
    ::unlink(name.c_str());
    return tl::unexpected(failure::io_error(name, chmod_error));
  }
  return name;
}

Result<void> write_aligned_slide(const Arguments& arguments, const std::string& temporary,
                                 const Observer& observer) {
  PendingOutput pending(temporary);
  // Whether a stream can be read in order is decided before its header gives its size: as for
  // the largest slide libvips makes, so that only an orientation exact at any size counts.
  const bool sequential =
      arguments.input == "-" &&
      reads_top_to_bottom(exact_placement(arguments.matrix, {largest_side, largest_side}));
  auto level_zero = open_level_zero(arguments.input, sequential, folder_of(arguments.output));
  if (!level_zero) {
    return tl::unexpected(level_zero.error());
  }
  const Size input{level_zero->image->Xsize, level_zero->image->Ysize};
  auto converted = eight_bit(std::move(level_zero->image), arguments.input);
  if (!converted) {
    return tl::unexpected(converted.error());
  }
  const std::optional<ExactPlacement> exact = exact_placement(arguments.matrix, input);
  auto placed = exact
                    ? place_exactly(std::move(*converted), *exact, arguments.frame, arguments.input)
                    : place_by_interpolation(std::move(*converted), arguments.matrix,
                                             arguments.frame, arguments.input);
  if (!placed) {
    return tl::unexpected(placed.error());
  }
  const auto saved = save_pyramid(placed->get(), arguments, temporary, observer);
  if (!saved) {
    Error error = saved.error();
    error.subject = arguments.output;
    return tl::unexpected(error);
  }
  return pending.commit(arguments.output);
}

}  // namespace halvo::slide_writer
