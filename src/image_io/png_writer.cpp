#include "image_io/png_writer.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "handles/release.hpp"
#include "handles/sync.hpp"

namespace halvo::image_io {

namespace {

inline constexpr std::string_view png_format = "PNG";
inline constexpr std::array<std::uint8_t, 8> png_signature = {0x89, 'P',  'N',  'G',
                                                              '\r', '\n', 0x1A, '\n'};
inline constexpr std::size_t rgb_bytes = 3;
inline constexpr std::uint8_t bit_depth = 8;
inline constexpr std::uint8_t colour_type_rgb = 2;
inline constexpr std::size_t ihdr_size = 13;
// PNG forbids chunks, and so images, with dimensions or lengths above 2^31 − 1.
inline constexpr std::uint64_t png_max_length = 0x7FFF'FFFF;

// Filter type bytes that start each row of the image data.
enum class RowFilter : std::uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

// libdeflate's fastest setting: the output is written once and read rarely, so speed wins over
// size. It deflates these images about twice as fast as zlib's fastest level, and smaller.
inline constexpr int fast_deflate_level = 1;
// A stored deflate block holds at most 65535 bytes behind a 5-byte header; the zlib stream adds
// a 2-byte header and a 4-byte checksum.
inline constexpr std::uint64_t stored_block_capacity = 65535;
inline constexpr std::uint64_t stored_block_overhead = 5;
inline constexpr std::uint64_t zlib_wrapper_bytes = 6;

// The Paeth predictor as the PNG format defines it, written without branches so that
// the row loops vectorise: with p = left + up − up_left, the neighbour closest to p, ties going
// to left, then up.
inline int paeth_predictor(int left, int up, int up_left) {
  const int to_left = std::abs(up - up_left);
  const int to_up = std::abs(left - up_left);
  const int to_up_left = std::abs(left + up - 2 * up_left);
  const int up_or_up_left = to_up <= to_up_left ? up : up_left;
  return to_left <= to_up && to_left <= to_up_left ? left : up_or_up_left;
}

// Filters one row into `target`; `prior` is the row above (all zero for the first row). The
// first pixel has no left neighbour, so its predictors see 0 there.
template <RowFilter filter>
void filter_row_as(const std::uint8_t* row, const std::uint8_t* prior, std::size_t length,
                   std::uint8_t* target) {
  const auto predict = [](int left, int up, int up_left) {
    switch (filter) {
      case RowFilter::none:
        return 0;
      case RowFilter::sub:
        return left;
      case RowFilter::up:
        return up;
      case RowFilter::average:
        return (left + up) / 2;
      case RowFilter::paeth:
        return paeth_predictor(left, up, up_left);
    }
    return 0;
  };
  const std::size_t first = std::min(length, rgb_bytes);
  for (std::size_t i = 0; i < first; ++i) {
    target[i] = static_cast<std::uint8_t>(row[i] - predict(0, prior[i], 0));
  }
  for (std::size_t i = first; i < length; ++i) {
    target[i] = static_cast<std::uint8_t>(
        row[i] - predict(row[i - rgb_bytes], prior[i], prior[i - rgb_bytes]));
  }
}

// The sum of the bytes taken as signed values, by magnitude.
std::uint64_t magnitude_sum(const std::uint8_t* bytes, std::size_t length) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < length; ++i) {
    sum += bytes[i] < 128 ? bytes[i] : 256U - bytes[i];
  }
  return sum;
}

// Filters rows for the deflater: each row is tried with Sub, Up, Average and Paeth, and the one
// whose output has the smallest sum of magnitudes (the first on a tie) is kept, behind its filter
// type byte.
class RowFilterer {
 public:
  explicit RowFilterer(std::size_t row_length)
      : row_length_(row_length), trials_(candidates.size() * (row_length + 1)) {}

  std::span<const std::uint8_t> filter(const std::uint8_t* row, const std::uint8_t* prior) {
    filter_row_as<RowFilter::sub>(row, prior, row_length_, trial(0) + 1);
    filter_row_as<RowFilter::up>(row, prior, row_length_, trial(1) + 1);
    filter_row_as<RowFilter::average>(row, prior, row_length_, trial(2) + 1);
    filter_row_as<RowFilter::paeth>(row, prior, row_length_, trial(3) + 1);
    std::size_t best = 0;
    std::uint64_t best_sum = magnitude_sum(trial(0) + 1, row_length_);
    for (std::size_t f = 1; f < candidates.size(); ++f) {
      const std::uint64_t sum = magnitude_sum(trial(f) + 1, row_length_);
      if (sum < best_sum) {
        best = f;
        best_sum = sum;
      }
    }
    trial(best)[0] = static_cast<std::uint8_t>(candidates[best]);
    return {trial(best), row_length_ + 1};
  }

 private:
  static constexpr std::array<RowFilter, 4> candidates = {RowFilter::sub, RowFilter::up,
                                                          RowFilter::average, RowFilter::paeth};
  std::uint8_t* trial(std::size_t index) { return trials_.data() + index * (row_length_ + 1); }

  std::size_t row_length_;
  std::vector<std::uint8_t> trials_;
};

// The filter of every row with RowFilters::one_for_all. On overlays (magenta and green planes of
// tissue on white) Average does as well as the best per row (101 overlays of 800 x 600: 83.5 MB
// against 83.9; Paeth 84.9, Up 88.0, Sub 87.9) and deflates no slower than the others.
inline constexpr RowFilter picture_filter = RowFilter::average;

// Appends to a byte buffer whose growth leaves new bytes uninitialised: the compressed stream is
// written straight into the file image, touching each page once.
class FileImage {
 public:
  explicit FileImage(std::size_t capacity) : bytes_(capacity) {}

  void append(std::span<const std::uint8_t> data) {
    if (data.empty()) {
      return;  // an empty span may carry a null pointer, which memcpy must not see
    }
    std::memcpy(reserve_tail(data.size()), data.data(), data.size());
    size_ += data.size();
  }
  void append_u32(std::uint32_t value) {
    const std::array<std::uint8_t, 4> big_endian = {
        static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    append(big_endian);
  }
  // Room for at least `count` more bytes at the end; commit() what was written there.
  std::uint8_t* reserve_tail(std::size_t count) {
    if (bytes_.size() - size_ < count) {
      bytes_.resize(std::max(bytes_.size() * 2, size_ + count));
    }
    return bytes_.data() + size_;
  }
  [[nodiscard]] std::size_t free_tail() const { return bytes_.size() - size_; }
  void commit(std::size_t count) { size_ += count; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::uint8_t* at(std::size_t offset) { return bytes_.data() + offset; }

  PngBytes release() && {
    bytes_.resize(size_);
    return std::move(bytes_);
  }

 private:
  PngBytes bytes_;
  std::size_t size_ = 0;
};

using Compressor =
    std::unique_ptr<libdeflate_compressor, handles::Release<libdeflate_free_compressor>>;

enum class Deflated { compressed, larger_than_stored, failed };

// Filters every row (by its best predicting filter, or by the pictures' one), then deflates all
// rows as one zlib stream straight into the file image. The stream may take at most `room` bytes
// (the size of storing the rows); a longer one is reported, not written.
Deflated deflate_rows(FileImage& file, std::uint64_t room, std::uint32_t width,
                      std::uint32_t height, std::span<const std::uint8_t> rgb, RowFilters filters) {
  const std::size_t row_length = rgb_bytes * width;
  const Compressor compressor(libdeflate_alloc_compressor(fast_deflate_level));
  if (!compressor) {
    return Deflated::failed;
  }
  // The compressor takes its whole input at once, so the filtered rows are laid out first.
  PngBytes filtered((row_length + 1) * std::size_t{height});
  {
    const std::vector<std::uint8_t> zero_row(row_length, 0);
    RowFilterer filterer(filters == RowFilters::best_per_row ? row_length : 0);
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint8_t* row = rgb.data() + y * row_length;
      const std::uint8_t* prior = y == 0 ? zero_row.data() : row - row_length;
      std::uint8_t* target = filtered.data() + y * (row_length + 1);
      if (filters == RowFilters::one_for_all) {
        target[0] = static_cast<std::uint8_t>(picture_filter);
        filter_row_as<picture_filter>(row, prior, row_length, target + 1);
        continue;
      }
      const std::span<const std::uint8_t> best = filterer.filter(row, prior);
      std::memcpy(target, best.data(), best.size());
    }
  }
  const std::size_t written = libdeflate_zlib_compress(
      compressor.get(), filtered.data(), filtered.size(),
      file.reserve_tail(static_cast<std::size_t>(room)), static_cast<std::size_t>(room));
  if (written == 0) {
    return Deflated::larger_than_stored;  // the compressor gives up when the room is too small
  }
  file.commit(written);
  return Deflated::compressed;
}

// The rows unfiltered (filter type None) in stored deflate blocks of at most 65535 bytes, inside
// a zlib wrapper: exactly stored_stream_size bytes.
void store_rows(FileImage& file, std::uint32_t width, std::uint32_t height,
                std::span<const std::uint8_t> rgb) {
  constexpr std::array<std::uint8_t, 2> zlib_header = {0x78, 0x01};  // deflate, 32K window
  const std::size_t pixel_row = rgb_bytes * width;
  const std::size_t row_length = pixel_row + 1;
  const std::uint64_t total = row_length * std::uint64_t{height};
  file.append(zlib_header);
  std::uint32_t adler = 1;  // the Adler-32 of no bytes
  std::uint64_t position = 0;
  do {
    const auto block =
        static_cast<std::uint16_t>(std::min(total - position, stored_block_capacity));
    const bool final_block = position + block == total;
    const std::array<std::uint8_t, 5> block_header = {
        static_cast<std::uint8_t>(final_block ? 1 : 0), static_cast<std::uint8_t>(block),
        static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(~block),
        static_cast<std::uint8_t>(static_cast<std::uint16_t>(~block) >> 8)};
    file.append(block_header);
    for (const std::uint64_t end = position + block; position < end;) {
      const std::uint64_t row = position / row_length;
      const std::uint64_t column = position % row_length;
      const std::uint64_t count = std::min(end - position, row_length - column);
      const std::size_t written_at = file.size();
      if (column == 0) {
        file.append(std::array<std::uint8_t, 1>{0});
        if (count > 1) {
          file.append(rgb.subspan(row * pixel_row, count - 1));
        }
      } else {
        file.append(rgb.subspan(row * pixel_row + column - 1, count));
      }
      adler = libdeflate_adler32(adler, file.at(written_at), static_cast<std::size_t>(count));
      position += count;
    }
  } while (position < total);
  file.append_u32(adler);
}

void append_chunk(FileImage& file, std::string_view type, std::span<const std::uint8_t> data) {
  file.append_u32(static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = file.size();
  file.append({reinterpret_cast<const std::uint8_t*>(type.data()), type.size()});
  file.append(data);
  file.append_u32(libdeflate_crc32(0, file.at(type_at), file.size() - type_at));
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

// Syncs the folder holding `path`, which makes a rename into it durable.
int sync_folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) {
    return errno;
  }
  const int error = handles::sync_descriptor(descriptor);
  ::close(descriptor);
  return error;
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

  // Makes the written bytes durable, so that the rename cannot reach the disk before them.
  int sync() { return handles::sync_descriptor(descriptor_); }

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

failure::Result<PngBytes> encode_rgb_png(std::uint32_t width, std::uint32_t height,
                                         std::span<const std::uint8_t> rgb, RowFilters filters) {
  const auto refuse = [](std::string_view reason) {
    return tl::unexpected(failure::encoding_error(std::string(png_format), std::string(reason)));
  };
  if (width == 0 || height == 0 || width > png_max_length || height > png_max_length) {
    return refuse("a PNG image needs 1 to 2^31 - 1 pixels in each direction");
  }
  const std::uint64_t pixel_bytes = rgb_bytes * std::uint64_t{width} * height;
  if (rgb.size() < pixel_bytes) {
    return refuse("fewer pixel bytes than the image needs");
  }
  const std::uint64_t row_bytes = (rgb_bytes * std::uint64_t{width} + 1) * height;
  const std::uint64_t stored_size = stored_stream_size(row_bytes);
  if (stored_size > png_max_length) {
    return refuse("image data too large for one chunk");
  }

  // Room for the whole file as if stored; pages are only touched as bytes are written.
  constexpr std::size_t chunk_frame = 12;
  FileImage file(png_signature.size() + 3 * chunk_frame + ihdr_size + stored_size);
  file.append(png_signature);
  std::array<std::uint8_t, ihdr_size> header{};
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    header[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  // bit depth, colour type; compression, filter and interlace methods stay 0
  header[8] = bit_depth;
  header[9] = colour_type_rgb;
  append_chunk(file, "IHDR", header);

  const std::size_t idat_at = file.size();
  file.append_u32(0);  // the length, known once the stream is complete
  file.append({reinterpret_cast<const std::uint8_t*>("IDAT"), 4});
  const std::size_t data_at = file.size();
  switch (deflate_rows(file, stored_size, width, height, rgb, filters)) {
    case Deflated::failed:
      return refuse("deflate failed");
    case Deflated::larger_than_stored:
      store_rows(file, width, height, rgb);
      break;
    case Deflated::compressed:
      break;
  }
  const auto data_length = static_cast<std::uint32_t>(file.size() - data_at);
  for (int i = 0; i < 4; ++i) {
    *file.at(idat_at + i) = static_cast<std::uint8_t>(data_length >> (24 - 8 * i));
  }
  file.append_u32(libdeflate_crc32(0, file.at(idat_at + 4), file.size() - idat_at - 4));
  append_chunk(file, "IEND", {});
  return std::move(file).release();
}

failure::Result<void> replace_file(const std::string& path, std::span<const std::uint8_t> bytes,
                                   Durability durability) {
  const bool synced = durability == Durability::synced;
  TemporaryFile temporary;
  int error = temporary.create_beside(path);
  if (error == 0) {
    error = temporary.write_all(bytes);
  }
  if (error == 0 && synced) {
    error = temporary.sync();
  }
  if (error == 0) {
    error = temporary.close();
  }
  if (error == 0) {
    error = temporary.rename_to(path);
  }
  if (error == 0 && synced) {
    error = sync_folder_of(path);
  }
  if (error != 0) {
    return tl::unexpected(failure::io_error(path, error));
  }
  return {};
}

failure::Result<void> write_rgb_png(const std::string& path, std::uint32_t width,
                                    std::uint32_t height, std::span<const std::uint8_t> rgb) {
  return encode_rgb_png(width, height, rgb).and_then([&](const PngBytes& png) {
    return replace_file(path, png);
  });
}

failure::Result<void> write_rgb_picture(const std::string& path, std::uint32_t width,
                                        std::uint32_t height, std::span<const std::uint8_t> rgb) {
  return encode_rgb_png(width, height, rgb, RowFilters::one_for_all)
      .and_then(
          [&](const PngBytes& png) { return replace_file(path, png, Durability::renamed_only); });
}

}  // namespace halvo::image_io
