#include "image_io/png_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace halvo::image_io {

namespace {

inline constexpr std::string_view png_format = "PNG";
inline constexpr std::array<std::uint8_t, 8> png_signature = {0x89, 'P',  'N',  'G',
                                                              '\r', '\n', 0x1A, '\n'};
inline constexpr std::size_t rgb_bytes = 3;
inline constexpr std::uint8_t bit_depth = 8;
inline constexpr std::uint8_t colour_type_rgb = 2;
// PNG forbids chunks, and so images, with dimensions or lengths above 2^31 − 1.
inline constexpr std::uint64_t png_max_length = 0x7FFF'FFFF;

// Filter type bytes that start each row of the image data.
enum class RowFilter : std::uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

// zlib's fastest setting: the output is written once and read rarely, so speed wins over size.
inline constexpr int fast_deflate_level = 1;
inline constexpr int stored_deflate_level = 0;
inline constexpr int zlib_window_bits = 15;
inline constexpr int zlib_memory_level = 8;
// A stored deflate block holds at most 65535 bytes behind a 5-byte header; the zlib stream adds
// a 2-byte header and a 4-byte checksum.
inline constexpr std::uint64_t stored_block_capacity = 65535;
inline constexpr std::uint64_t stored_block_overhead = 5;
inline constexpr std::uint64_t zlib_wrapper_bytes = 6;

std::uint8_t paeth_predictor(int left, int up, int up_left) {
  const int estimate = left + up - up_left;
  const int to_left = std::abs(estimate - left);
  const int to_up = std::abs(estimate - up);
  const int to_up_left = std::abs(estimate - up_left);
  if (to_left <= to_up && to_left <= to_up_left) {
    return static_cast<std::uint8_t>(left);
  }
  return static_cast<std::uint8_t>(to_up <= to_up_left ? up : up_left);
}

std::uint8_t apply_filter(RowFilter filter, std::uint8_t value, std::uint8_t left, std::uint8_t up,
                          std::uint8_t up_left) {
  switch (filter) {
    case RowFilter::none:
      return value;
    case RowFilter::sub:
      return static_cast<std::uint8_t>(value - left);
    case RowFilter::up:
      return static_cast<std::uint8_t>(value - up);
    case RowFilter::average:
      return static_cast<std::uint8_t>(value - (left + up) / 2);
    case RowFilter::paeth:
      return static_cast<std::uint8_t>(value - paeth_predictor(left, up, up_left));
  }
  return value;
}

// |byte| with the byte taken as a signed value.
unsigned signed_magnitude(std::uint8_t byte) { return byte < 128 ? byte : 256U - byte; }

// Filters one row into `target`; `prior` is the row above (all zero for the first row).
void filter_row(RowFilter filter, const std::uint8_t* row, const std::uint8_t* prior,
                std::size_t length, std::uint8_t* target) {
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t left = i >= rgb_bytes ? row[i - rgb_bytes] : 0;
    const std::uint8_t up_left = i >= rgb_bytes ? prior[i - rgb_bytes] : 0;
    target[i] = apply_filter(filter, row[i], left, prior[i], up_left);
  }
}

// The filter of the four predicting ones whose output has the smallest sum of magnitudes.
RowFilter choose_filter(const std::uint8_t* row, const std::uint8_t* prior, std::size_t length) {
  constexpr std::array<RowFilter, 4> candidates = {RowFilter::sub, RowFilter::up,
                                                   RowFilter::average, RowFilter::paeth};
  std::array<std::uint64_t, candidates.size()> sums{};
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t left = i >= rgb_bytes ? row[i - rgb_bytes] : 0;
    const std::uint8_t up_left = i >= rgb_bytes ? prior[i - rgb_bytes] : 0;
    for (std::size_t f = 0; f < candidates.size(); ++f) {
      sums[f] += signed_magnitude(apply_filter(candidates[f], row[i], left, prior[i], up_left));
    }
  }
  std::size_t best = 0;
  for (std::size_t f = 1; f < candidates.size(); ++f) {
    if (sums[f] < sums[best]) {
      best = f;
    }
  }
  return candidates[best];
}

// The image data before compression: every row behind its filter type byte.
std::vector<std::uint8_t> filtered_rows(std::uint32_t width, std::uint32_t height,
                                        std::span<const std::uint8_t> rgb, bool adaptive) {
  const std::size_t row_length = rgb_bytes * width;
  std::vector<std::uint8_t> data((row_length + 1) * height);
  const std::vector<std::uint8_t> zero_row(row_length, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rgb.data() + y * row_length;
    const std::uint8_t* prior = y == 0 ? zero_row.data() : row - row_length;
    const RowFilter filter = adaptive ? choose_filter(row, prior, row_length) : RowFilter::none;
    std::uint8_t* target = data.data() + y * (row_length + 1);
    target[0] = static_cast<std::uint8_t>(filter);
    filter_row(filter, row, prior, row_length, target + 1);
  }
  return data;
}

struct DeflateStream {
  z_stream stream{};
  bool open = false;
  ~DeflateStream() {
    if (open) {
      deflateEnd(&stream);
    }
  }
};

failure::Result<std::vector<std::uint8_t>> deflate_all(std::span<const std::uint8_t> data,
                                                       int level) {
  DeflateStream deflater;
  if (deflateInit2(&deflater.stream, level, Z_DEFLATED, zlib_window_bits, zlib_memory_level,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return tl::unexpected(failure::encoding_error(std::string(png_format), "deflate setup failed"));
  }
  deflater.open = true;
  std::vector<std::uint8_t> compressed(deflateBound(&deflater.stream, data.size()));
  deflater.stream.next_in = const_cast<Bytef*>(data.data());
  deflater.stream.avail_in = static_cast<uInt>(data.size());
  deflater.stream.next_out = compressed.data();
  deflater.stream.avail_out = static_cast<uInt>(compressed.size());
  if (deflate(&deflater.stream, Z_FINISH) != Z_STREAM_END) {
    return tl::unexpected(failure::encoding_error(std::string(png_format), "deflate failed"));
  }
  compressed.resize(deflater.stream.total_out);
  return compressed;
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// Length, type, data and the CRC of type and data.
void append_chunk(std::vector<std::uint8_t>& out, std::string_view type,
                  std::span<const std::uint8_t> data) {
  append_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = crc32(0L, out.data() + type_at, static_cast<uInt>(out.size() - type_at));
  append_u32(out, static_cast<std::uint32_t>(crc));
}

std::uint64_t stored_stream_size(std::uint64_t data_size) {
  const std::uint64_t blocks =
      std::max<std::uint64_t>(1, (data_size + stored_block_capacity - 1) / stored_block_capacity);
  return data_size + blocks * stored_block_overhead + zlib_wrapper_bytes;
}

// A hidden name beside `path` for its temporary file; the name stays within the 255 bytes a file
// name may have, shortening the copied part of the output name (at a character boundary) if
// needed.
std::string temporary_name(const std::string& path, std::uint64_t salt) {
  constexpr std::size_t name_max = 255;
  constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::size_t suffix_letters = 6;
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t fixed_part =
      std::string_view(".").size() + std::string_view(".tmp-").size() + suffix_letters;
  if (name.size() + fixed_part > name_max) {
    std::size_t keep = name_max - fixed_part;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0U) == 0x80U) {
      --keep;
    }
    name.resize(keep);
  }
  std::string suffix;
  for (std::size_t i = 0; i < suffix_letters; ++i) {
    suffix.push_back(alphabet[salt % alphabet.size()]);
    salt /= alphabet.size();
  }
  return folder + "." + name + ".tmp-" + suffix;
}

// A mix of the process id, the clock and the attempt number; O_EXCL makes a clash harmless.
std::uint64_t name_salt(unsigned attempt) {
  std::uint64_t value =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 32U) ^ attempt;
  // splitmix64 finaliser
  value = (value ^ (value >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  value = (value ^ (value >> 27U)) * 0x94D049BB133111EBULL;
  return value ^ (value >> 31U);
}

class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Removes the file unless it was renamed into place.
  ~TemporaryFile() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
    if (!name_.empty()) {
      ::unlink(name_.c_str());
    }
  }

  // 0 on success, else errno.
  int create_beside(const std::string& path) {
    constexpr unsigned attempts = 100;
    constexpr mode_t new_file_mode = 0666;  // limited by the umask, as for any new file
    for (unsigned attempt = 0; attempt < attempts; ++attempt) {
      std::string name = temporary_name(path, name_salt(attempt));
      descriptor_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
      if (descriptor_ >= 0) {
        name_ = std::move(name);
        return 0;
      }
      if (errno != EEXIST) {
        return errno;
      }
    }
    return EEXIST;
  }

  int write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) {
          continue;
        }
        return errno;
      }
      if (written == 0) {
        return EIO;
      }
      bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
  }

  // Closes the descriptor, reporting a failed close (a delayed write error shows up there).
  int close() {
    const int result = ::close(descriptor_);
    descriptor_ = -1;
    return result == 0 ? 0 : errno;
  }

  int rename_to(const std::string& path) {
    if (std::rename(name_.c_str(), path.c_str()) != 0) {
      return errno;
    }
    name_.clear();
    return 0;
  }

 private:
  int descriptor_ = -1;
  std::string name_;
};

}  // namespace

failure::Result<std::vector<std::uint8_t>> encode_rgb_png(std::uint32_t width, std::uint32_t height,
                                                          std::span<const std::uint8_t> rgb) {
  if (width == 0 || height == 0 || width > png_max_length || height > png_max_length) {
    return tl::unexpected(failure::encoding_error(std::string(png_format),
                                                  "a PNG image needs 1 to 2^31 - 1 pixels "
                                                  "in each direction"));
  }
  if (rgb.size() < rgb_bytes * width * std::size_t{height}) {
    return tl::unexpected(
        failure::encoding_error(std::string(png_format), "fewer pixel bytes than the image needs"));
  }
  const std::vector<std::uint8_t> rows = filtered_rows(width, height, rgb, true);
  auto image_data = deflate_all(rows, fast_deflate_level);
  if (!image_data) {
    return tl::unexpected(image_data.error());
  }
  if (image_data->size() > stored_stream_size(rows.size())) {
    image_data = deflate_all(filtered_rows(width, height, rgb, false), stored_deflate_level);
    if (!image_data) {
      return tl::unexpected(image_data.error());
    }
  }
  if (image_data->size() > png_max_length) {
    return tl::unexpected(
        failure::encoding_error(std::string(png_format), "image data too large for one chunk"));
  }

  std::vector<std::uint8_t> file(png_signature.begin(), png_signature.end());
  std::vector<std::uint8_t> header;
  append_u32(header, width);
  append_u32(header, height);
  // bit depth, colour type, compression method 0, filter method 0, interlace method 0
  header.insert(header.end(), {bit_depth, colour_type_rgb, 0, 0, 0});
  append_chunk(file, "IHDR", header);
  append_chunk(file, "IDAT", *image_data);
  append_chunk(file, "IEND", {});
  return file;
}

failure::Result<void> replace_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  TemporaryFile temporary;
  int error = temporary.create_beside(path);
  if (error == 0) {
    error = temporary.write_all(bytes);
  }
  if (error == 0) {
    error = temporary.close();
  }
  if (error == 0) {
    error = temporary.rename_to(path);
  }
  if (error != 0) {
    return tl::unexpected(failure::io_error(path, error));
  }
  return {};
}

failure::Result<void> write_rgb_png(const std::string& path, std::uint32_t width,
                                    std::uint32_t height, std::span<const std::uint8_t> rgb) {
  return encode_rgb_png(width, height, rgb).and_then([&](const std::vector<std::uint8_t>& png) {
    return replace_file(path, png);
  });
}

}  // namespace halvo::image_io
