// TIFF through libtiff (https://libtiff.gitlab.io/libtiff/; the format is Adobe's TIFF 6.0). The
// first page (image file directory) is decoded, stored in strips or tiles, contiguous or in
// separate planes, with any compression libtiff knows. Samples come at their stored depth:
//   - gray (MinIsBlack, or MinIsWhite inverted so that 0 is black) and RGB, 8 or 16 bits, with an
//     alpha channel when the first extra sample is declared as alpha; 1, 2 and 4-bit samples are
//     scaled to 8 bits;
//   - 32-bit float gray or RGB as float RGB (gray repeated in all three), alpha likewise;
//   - palette images (1 to 16 bits) as 16-bit RGB from the colour map;
//   - 8-bit CMYK (contiguous) as 8-bit RGB by the plain ink formula, without a colour profile.
// Anything else is refused: signed or 64-bit samples, YCbCr, Lab and other photometric
// interpretations, float MinIsWhite, planar CMYK, and damaged or truncated files.
//
// The file is read from memory through libtiff's client callbacks. Its messages go to handlers
// attached to this one handle, never to the library's global handlers (which print): the first
// error becomes the decoding error's text, warnings are dropped.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "handles/release.hpp"
#include "image_io/readers/readers.hpp"

namespace halvo::image_io {

namespace {

constexpr std::string_view format_name = "TIFF";

constexpr std::size_t message_capacity = 512;
constexpr std::uint32_t max_sample8 = 255;
constexpr std::uint16_t float_bits = 32;
constexpr std::uint16_t cmyk_samples = 4;
// Old writers put 8-bit values into the 16-bit colour map; libtiff's own RGBA reader takes a map
// whose entries are all below 256 for such a map, and so do we.
constexpr std::uint16_t eight_bit_colour_map_bound = 256;
constexpr std::uint16_t eight_to_sixteen = 257;

// ---- the file in memory, seen through libtiff's client callbacks ----

struct MemoryFile {
  std::span<const std::uint8_t> bytes;
  std::uint64_t position = 0;
};

MemoryFile& file_of(thandle_t handle) { return *static_cast<MemoryFile*>(handle); }

tmsize_t read_memory(thandle_t handle, void* out, tmsize_t size) {
  MemoryFile& file = file_of(handle);
  if (size <= 0 || file.position >= file.bytes.size()) {
    return 0;
  }
  const std::size_t count =
      std::min(static_cast<std::size_t>(size), file.bytes.size() - file.position);
  std::memcpy(out, file.bytes.data() + file.position, count);
  file.position += count;
  return static_cast<tmsize_t>(count);
}

tmsize_t refuse_write(thandle_t /*handle*/, void* /*data*/, tmsize_t /*size*/) { return -1; }

// Offsets are unsigned: a backward relative seek arrives as a wrapped value and wraps back.
toff_t seek_memory(thandle_t handle, toff_t offset, int whence) {
  MemoryFile& file = file_of(handle);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) {
    base = file.position;
  } else if (whence == SEEK_END) {
    base = file.bytes.size();
  }
  file.position = base + offset;
  return file.position;
}

int close_memory(thandle_t /*handle*/) { return 0; }
toff_t size_of_memory(thandle_t handle) { return file_of(handle).bytes.size(); }
int refuse_map(thandle_t /*handle*/, void** /*base*/, toff_t* /*size*/) { return 0; }
void skip_unmap(thandle_t /*handle*/, void* /*base*/, toff_t /*size*/) {}

// ---- messages ----

struct Messages {
  std::string first_error;
};

// Returning 1 tells libtiff the message is handled, so its global (printing) handler is skipped.
int collect_error(TIFF* /*tiff*/, void* user_data, const char* module, const char* format,
                  va_list arguments) {
  auto* messages = static_cast<Messages*>(user_data);
  if (messages->first_error.empty()) {
    char text[message_capacity];
    std::vsnprintf(text, sizeof text, format, arguments);
    messages->first_error =
        module != nullptr && *module != '\0' ? std::string(module) + ": " + text : text;
  }
  return 1;
}

int drop_warning(TIFF* /*tiff*/, void* /*user_data*/, const char* /*module*/,
                 const char* /*format*/, va_list /*arguments*/) {
  return 1;
}

using TiffHandle = std::unique_ptr<TIFF, handles::Release<TIFFClose>>;
using OpenOptions = std::unique_ptr<TIFFOpenOptions, handles::Release<TIFFOpenOptionsFree>>;

failure::Error tiff_failure(std::string reason) {
  return failure::decoding_error(std::string(format_name), std::move(reason));
}

failure::Error library_failure(const Messages& messages, std::string_view fallback) {
  return tiff_failure(messages.first_error.empty() ? std::string(fallback) : messages.first_error);
}

// ---- what the directory says and what we deliver ----

enum class Colour { gray, rgb, palette, cmyk };

struct Plan {
  Colour colour = Colour::gray;
  std::uint16_t colour_samples = 1;  // samples of the colour itself, before any extra samples
  std::uint16_t bits = 8;
  std::uint16_t samples = 1;  // samples per pixel in the file
  bool is_float = false;
  bool min_is_white = false;
  bool alpha = false;  // the first extra sample, delivered as alpha
  bool separate = false;
  PixelLayout layout = PixelLayout::gray8;
};

struct Directory {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bits = 1;
  std::uint16_t samples = 1;
  std::uint16_t photometric = 0;
  std::uint16_t sample_format = SAMPLEFORMAT_UINT;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t ink_set = INKSET_CMYK;
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint16_t extra_count = 0;
  const std::uint16_t* extra_types = nullptr;
};

failure::Result<Directory> read_directory(TIFF* tiff) {
  Directory directory;
  if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &directory.width) == 0 ||
      TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &directory.height) == 0) {
    return tl::unexpected(tiff_failure("image width or length missing"));
  }
  if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &directory.photometric) == 0) {
    return tl::unexpected(tiff_failure("photometric interpretation missing"));
  }
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &directory.bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &directory.samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &directory.sample_format);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &directory.planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_INKSET, &directory.ink_set);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &directory.compression);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &directory.extra_count, &directory.extra_types);
  return directory;
}

bool is_valid_integer_depth(std::uint16_t bits) {
  return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16;
}

bool first_extra_is_alpha(const Directory& directory) {
  return directory.extra_count > 0 && directory.extra_types != nullptr &&
         (directory.extra_types[0] == EXTRASAMPLE_ASSOCALPHA ||
          directory.extra_types[0] == EXTRASAMPLE_UNASSALPHA);
}

failure::Result<Plan> choose_colour(const Directory& directory) {
  Plan plan;
  switch (directory.photometric) {
    case PHOTOMETRIC_MINISWHITE:
      plan.min_is_white = true;
      [[fallthrough]];
    case PHOTOMETRIC_MINISBLACK:
      return plan;
    case PHOTOMETRIC_RGB:
      plan.colour = Colour::rgb;
      plan.colour_samples = 3;
      return plan;
    case PHOTOMETRIC_PALETTE:
      plan.colour = Colour::palette;
      return plan;
    case PHOTOMETRIC_SEPARATED:
      if (directory.ink_set != INKSET_CMYK) {
        return tl::unexpected(tiff_failure("separated image with inks other than CMYK"));
      }
      plan.colour = Colour::cmyk;
      plan.colour_samples = cmyk_samples;
      return plan;
    default:
      return tl::unexpected(tiff_failure("unsupported photometric interpretation " +
                                         std::to_string(directory.photometric)));
  }
}

failure::Result<PixelLayout> choose_layout(const Plan& plan) {
  if (plan.is_float) {
    if (plan.bits != float_bits || plan.colour == Colour::palette || plan.colour == Colour::cmyk ||
        plan.min_is_white) {
      return tl::unexpected(tiff_failure("unsupported floating-point layout"));
    }
    return plan.alpha ? PixelLayout::rgba32f : PixelLayout::rgb32f;
  }
  if (!is_valid_integer_depth(plan.bits)) {
    return tl::unexpected(tiff_failure("unsupported bit depth " + std::to_string(plan.bits)));
  }
  const bool sixteen = plan.bits == 16;
  switch (plan.colour) {
    case Colour::gray:
      return sixteen ? (plan.alpha ? PixelLayout::gray_alpha16 : PixelLayout::gray16)
                     : (plan.alpha ? PixelLayout::gray_alpha8 : PixelLayout::gray8);
    case Colour::rgb:
      return sixteen ? (plan.alpha ? PixelLayout::rgba16 : PixelLayout::rgb16)
                     : (plan.alpha ? PixelLayout::rgba8 : PixelLayout::rgb8);
    case Colour::palette:
      return PixelLayout::rgb16;
    case Colour::cmyk:
      if (plan.bits != 8 || plan.separate) {
        return tl::unexpected(tiff_failure("only contiguous 8-bit CMYK is supported"));
      }
      return PixelLayout::rgb8;
  }
  return tl::unexpected(tiff_failure("unsupported layout"));
}

failure::Result<Plan> make_plan(const Directory& directory) {
  failure::Result<Plan> plan = choose_colour(directory);
  if (!plan) {
    return plan;
  }
  if (directory.sample_format == SAMPLEFORMAT_IEEEFP) {
    plan->is_float = true;
  } else if (directory.sample_format != SAMPLEFORMAT_UINT &&
             directory.sample_format != SAMPLEFORMAT_VOID) {
    return tl::unexpected(
        tiff_failure("unsupported sample format " + std::to_string(directory.sample_format)));
  }
  if (directory.samples < plan->colour_samples) {
    return tl::unexpected(tiff_failure("too few samples per pixel"));
  }
  plan->bits = directory.bits;
  plan->samples = directory.samples;
  plan->separate = directory.planar == PLANARCONFIG_SEPARATE && directory.samples > 1;
  // Palette and CMYK images drop their extra samples.
  plan->alpha = directory.samples > plan->colour_samples && first_extra_is_alpha(directory) &&
                (plan->colour == Colour::gray || plan->colour == Colour::rgb);
  const failure::Result<PixelLayout> layout = choose_layout(*plan);
  if (!layout) {
    return tl::unexpected(layout.error());
  }
  plan->layout = *layout;
  return plan;
}

// ---- samples ----

// Sample `index` of a row: packed from the most significant bit for depths below 8, in host
// order for 16 and 32 bits (libtiff swaps them on reading).
std::uint32_t integer_sample(const std::uint8_t* row, std::size_t index, std::uint16_t bits) {
  if (bits == 8) {
    return row[index];
  }
  if (bits == 16) {
    std::uint16_t value = 0;
    std::memcpy(&value, row + index * sizeof value, sizeof value);
    return value;
  }
  const std::size_t bit = index * bits;
  const unsigned shift = 8U - bits - static_cast<unsigned>(bit % 8);
  return (row[bit / 8] >> shift) & ((1U << bits) - 1U);
}

float float_sample(const std::uint8_t* row, std::size_t index) {
  float value = 0;
  std::memcpy(&value, row + index * sizeof value, sizeof value);
  return value;
}

// 1, 2 and 4-bit values stretched so the largest becomes 255 (exact: 255 = 1·255 = 3·85 = 15·17).
std::uint8_t to_eight_bits(std::uint32_t value, std::uint16_t bits) {
  if (bits >= 8) {
    return static_cast<std::uint8_t>(value);
  }
  return static_cast<std::uint8_t>(value * max_sample8 / ((1U << bits) - 1U));
}

struct ColourMap {
  const std::uint16_t* red = nullptr;
  const std::uint16_t* green = nullptr;
  const std::uint16_t* blue = nullptr;
  std::uint16_t scale = 1;  // 257 for a map written with 8-bit values
};

failure::Result<ColourMap> read_colour_map(TIFF* tiff, std::uint16_t bits) {
  ColourMap map;
  if (TIFFGetField(tiff, TIFFTAG_COLORMAP, &map.red, &map.green, &map.blue) == 0) {
    return tl::unexpected(tiff_failure("palette image without a colour map"));
  }
  const std::size_t entries = std::size_t{1} << bits;
  const auto below_256 = [&](const std::uint16_t* values) {
    return std::all_of(values, values + entries,
                       [](std::uint16_t v) { return v < eight_bit_colour_map_bound; });
  };
  if (below_256(map.red) && below_256(map.green) && below_256(map.blue)) {
    map.scale = eight_to_sixteen;
  }
  return map;
}

// A decoded strip or tile, and the part of the image it covers.
struct Chunk {
  const std::uint8_t* data;
  std::size_t row_bytes;
  std::uint32_t left;
  std::uint32_t top;
  std::uint32_t width;
  std::uint32_t height;
  std::uint16_t first_sample;  // the plane it holds, or 0 when it holds every sample
  std::uint16_t sample_count;  // samples per pixel in the chunk: 1 for a plane, else all
};

class PixelStore {
 public:
  PixelStore(const Plan& plan, const ColourMap& map, DecodedImage& image)
      : plan_(plan), map_(map), image_(image), channels_(channel_count(plan.layout)) {
    // Looked up once: the sample vector's type follows the layout's depth.
    switch (bytes_per_sample(plan.layout)) {
      case 1:
        out8_ = image.samples8().data();
        break;
      case 2:
        out16_ = image.samples16().data();
        break;
      default:
        out32f_ = image.samples32f().data();
        break;
    }
  }

  void store(const Chunk& chunk) {
    const bool copy_rows = is_stored_as_delivered(chunk);
    for (std::uint32_t y = 0; y < chunk.height; ++y) {
      const std::uint8_t* row = chunk.data + y * chunk.row_bytes;
      const std::size_t first_pixel = std::size_t{chunk.top + y} * image_.width + chunk.left;
      if (copy_rows) {
        const std::size_t sample_size = bytes_per_sample(plan_.layout);
        std::memcpy(output_bytes() + first_pixel * channels_ * sample_size, row,
                    std::size_t{chunk.width} * channels_ * sample_size);
        continue;
      }
      for (std::uint32_t x = 0; x < chunk.width; ++x) {
        const std::size_t out = (first_pixel + x) * channels_;
        const std::size_t in = std::size_t{x} * chunk.sample_count;
        if (plan_.colour == Colour::cmyk) {
          store_cmyk(row, in, out);
          continue;
        }
        for (std::uint16_t s = 0; s < chunk.sample_count; ++s) {
          store_sample(row, in + s, chunk.first_sample + s, out);
        }
      }
    }
  }

 private:
  // Whole-byte gray or RGB samples, every one delivered unchanged and in place: rows are copied.
  [[nodiscard]] bool is_stored_as_delivered(const Chunk& chunk) const {
    const bool plain_colour =
        plan_.colour == Colour::rgb || (plan_.colour == Colour::gray && !plan_.is_float);
    return plain_colour && !plan_.min_is_white && plan_.bits >= 8 &&
           chunk.sample_count == channels_;
  }

  [[nodiscard]] std::uint8_t* output_bytes() const {
    if (out8_ != nullptr) {
      return out8_;
    }
    return out16_ != nullptr ? reinterpret_cast<std::uint8_t*>(out16_)
                             : reinterpret_cast<std::uint8_t*>(out32f_);
  }

  // One sample of the file, numbered `file_sample` within its pixel, to its output channels.
  void store_sample(const std::uint8_t* row, std::size_t index, std::uint32_t file_sample,
                    std::size_t out) {
    const bool is_alpha = file_sample == plan_.colour_samples;
    if (file_sample > plan_.colour_samples || (is_alpha && !plan_.alpha)) {
      return;  // an extra sample we do not deliver
    }
    const std::size_t channel = is_alpha ? channels_ - 1 : file_sample;
    if (plan_.is_float) {
      const float value = float_sample(row, index);
      if (plan_.colour == Colour::gray && !is_alpha) {
        std::fill_n(out32f_ + out, 3, value);
      } else {
        out32f_[out + channel] = value;
      }
      return;
    }
    std::uint32_t value = integer_sample(row, index, plan_.bits);
    if (plan_.colour == Colour::palette) {
      out16_[out] = static_cast<std::uint16_t>(map_.red[value] * map_.scale);
      out16_[out + 1] = static_cast<std::uint16_t>(map_.green[value] * map_.scale);
      out16_[out + 2] = static_cast<std::uint16_t>(map_.blue[value] * map_.scale);
      return;
    }
    if (plan_.min_is_white && !is_alpha) {
      value = (1U << plan_.bits) - 1U - value;
    }
    if (plan_.bits == 16) {
      out16_[out + channel] = static_cast<std::uint16_t>(value);
    } else {
      out8_[out + channel] = to_eight_bits(value, plan_.bits);
    }
  }

  // CMYK with 0 = no ink: each colour is the light its ink and the black let through, rounded
  // to nearest (an exact half cannot occur as 255 is odd).
  void store_cmyk(const std::uint8_t* row, std::size_t index, std::size_t out) {
    const std::uint32_t key_light = max_sample8 - row[index + 3];
    for (std::size_t c = 0; c < 3; ++c) {
      const std::uint32_t light = max_sample8 - row[index + c];
      out8_[out + c] =
          static_cast<std::uint8_t>((light * key_light + max_sample8 / 2) / max_sample8);
    }
  }

  const Plan& plan_;
  const ColourMap& map_;
  DecodedImage& image_;
  std::size_t channels_;
  std::uint8_t* out8_ = nullptr;
  std::uint16_t* out16_ = nullptr;
  float* out32f_ = nullptr;
};

// ---- strips and tiles ----

struct Grid {
  bool tiled;
  std::uint32_t cell_width;
  std::uint32_t cell_height;
  std::uint64_t buffer_size;
};

failure::Result<Grid> read_grid(TIFF* tiff, const Directory& directory, const Messages& messages) {
  Grid grid{TIFFIsTiled(tiff) != 0, directory.width, 0, 0};
  if (grid.tiled) {
    if (TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &grid.cell_width) == 0 ||
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &grid.cell_height) == 0) {
      return tl::unexpected(tiff_failure("tile size missing"));
    }
    grid.buffer_size = TIFFTileSize64(tiff);
  } else {
    std::uint32_t rows_per_strip = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    grid.cell_height = std::min(rows_per_strip, directory.height);
    grid.buffer_size = TIFFStripSize64(tiff);
  }
  if (grid.cell_width == 0 || grid.cell_height == 0 || grid.buffer_size == 0) {
    return tl::unexpected(library_failure(messages, "invalid strip or tile size"));
  }
  return grid;
}

// Bytes of one row of a cell: samples are packed, rows start on a byte.
std::uint64_t cell_row_bytes(const Grid& grid, const Plan& plan, std::uint16_t sample_count) {
  const std::uint64_t bits = std::uint64_t{grid.cell_width} * sample_count * plan.bits;
  return (bits + 7) / 8;
}

// An uncompressed image must lie in the file whole; a header claiming more is refused before the
// pixels are allocated.
bool fits_in_file(const Directory& directory, const Plan& plan, std::size_t file_size) {
  if (directory.compression != COMPRESSION_NONE) {
    return true;
  }
  const std::uint64_t samples_per_row_unit = plan.separate ? 1 : plan.samples;
  const std::uint64_t row_units = plan.separate ? plan.samples : 1;
  const unsigned __int128 row_bytes =
      (static_cast<unsigned __int128>(directory.width) * samples_per_row_unit * plan.bits + 7) / 8;
  return row_bytes * row_units * directory.height <= file_size;
}

failure::Result<void> read_cells(TIFF* tiff, const Directory& directory, const Plan& plan,
                                 const Grid& grid, const Messages& messages, PixelStore& store) {
  const std::uint16_t planes =
      plan.separate ? static_cast<std::uint16_t>(plan.colour_samples + (plan.alpha ? 1 : 0)) : 1;
  const std::uint16_t samples_per_cell = plan.separate ? 1 : plan.samples;
  const std::uint64_t row_bytes = cell_row_bytes(grid, plan, samples_per_cell);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(grid.buffer_size));
  // 64-bit positions: a cell may be larger than the image, and a 32-bit sum could wrap.
  for (std::uint16_t plane = 0; plane < planes; ++plane) {
    for (std::uint64_t top = 0; top < directory.height; top += grid.cell_height) {
      const auto rows = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(grid.cell_height, directory.height - top));
      for (std::uint64_t left = 0; left < directory.width; left += grid.cell_width) {
        const auto columns = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(grid.cell_width, directory.width - left));
        const auto x = static_cast<std::uint32_t>(left);
        const auto y = static_cast<std::uint32_t>(top);
        const tmsize_t read =
            grid.tiled ? TIFFReadEncodedTile(tiff, TIFFComputeTile(tiff, x, y, 0, plane),
                                             buffer.data(), static_cast<tmsize_t>(buffer.size()))
                       : TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, y, plane), buffer.data(),
                                              static_cast<tmsize_t>(buffer.size()));
        if (read < 0) {
          return tl::unexpected(library_failure(messages, "cannot read a strip or tile"));
        }
        if (static_cast<std::uint64_t>(read) < row_bytes * rows) {
          return tl::unexpected(tiff_failure("strip or tile shorter than its pixels"));
        }
        store.store(Chunk{buffer.data(), static_cast<std::size_t>(row_bytes), x, y, columns, rows,
                          static_cast<std::uint16_t>(plan.separate ? plane : 0), samples_per_cell});
      }
    }
  }
  return {};
}

}  // namespace

failure::Result<DecodedImage> read_tiff(std::span<const std::uint8_t> file_bytes,
                                        const Limits& limits) {
  // Both outlive the handle: libtiff calls back into them until TIFFClose.
  MemoryFile file{file_bytes};
  Messages messages;
  const OpenOptions options(TIFFOpenOptionsAlloc());
  if (!options) {
    return tl::unexpected(tiff_failure("out of memory"));
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), collect_error, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), drop_warning, nullptr);
  // Caps libtiff's own buffers (strip data, tag arrays) by the same limit as our pixels.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                      static_cast<tmsize_t>(limits.max_decoded_bytes));
  const TiffHandle tiff(TIFFClientOpenExt("memory", "rm", &file, read_memory, refuse_write,
                                          seek_memory, close_memory, size_of_memory, refuse_map,
                                          skip_unmap, options.get()));
  if (!tiff) {
    return tl::unexpected(library_failure(messages, "cannot open the file"));
  }
  const failure::Result<Directory> directory = read_directory(tiff.get());
  if (!directory) {
    return tl::unexpected(directory.error());
  }
  const failure::Result<Plan> plan = make_plan(*directory);
  if (!plan) {
    return tl::unexpected(plan.error());
  }
  if (auto within =
          check_limits(directory->width, directory->height, plan->layout, limits, format_name);
      !within) {
    return tl::unexpected(within.error());
  }
  if (!fits_in_file(*directory, *plan, file_bytes.size())) {
    return tl::unexpected(tiff_failure("the header claims more pixels than the file can hold"));
  }
  const failure::Result<Grid> grid = read_grid(tiff.get(), *directory, messages);
  if (!grid) {
    return tl::unexpected(grid.error());
  }
  if (grid->buffer_size > limits.max_decoded_bytes) {
    return tl::unexpected(failure::memory_limit_error(
        std::string(format_name), "a strip or tile would need more than the limit"));
  }
  ColourMap map;
  if (plan->colour == Colour::palette) {
    failure::Result<ColourMap> read_map = read_colour_map(tiff.get(), plan->bits);
    if (!read_map) {
      return tl::unexpected(read_map.error());
    }
    map = *read_map;
  }
  DecodedImage image = make_decoded_image(directory->width, directory->height, plan->layout);
  PixelStore store(*plan, map, image);
  if (auto read = read_cells(tiff.get(), *directory, *plan, *grid, messages, store); !read) {
    return tl::unexpected(read.error());
  }
  return image;
}

}  // namespace halvo::image_io
