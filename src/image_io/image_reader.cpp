#include "image_io/image_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "image_io/format_table.hpp"

namespace halvo::image_io {

namespace {

constexpr std::size_t read_chunk_bytes = 1U << 20U;

struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int descriptor) : fd(descriptor) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

std::string_view file_kind_name(mode_t mode) {
  if (S_ISFIFO(mode)) {
    return "named pipe";
  }
  if (S_ISCHR(mode)) {
    return "character device";
  }
  if (S_ISBLK(mode)) {
    return "block device";
  }
  if (S_ISSOCK(mode)) {
    return "socket";
  }
  return "special file";
}

// Checks the format before the file's kind, so an entry without a known extension is refused as
// an unsupported format whatever it is, as a folder named "notes" would be.
failure::Result<FormatEntry> decodable_format(std::string_view file_name) {
  const std::optional<std::string_view> extension = file_extension(file_name);
  const std::optional<FormatEntry> format =
      extension ? format_for_extension(*extension) : std::nullopt;
  if (!format) {
    return tl::unexpected(failure::unsupported_format_error({}));
  }
  if (format->read == nullptr) {
    return tl::unexpected(failure::unsupported_format_error(std::string(format->name)));
  }
  return *format;
}

// The file is held whole in memory while it is decoded, so a file over the reading limit is
// refused (before it is read, or as soon as it has grown past the limit while being read).
failure::Error file_too_large(const std::string& path, std::string_view format,
                              std::uint64_t max_file_bytes) {
  failure::Error error = failure::memory_limit_error(
      std::string(format), "the file holds more than the reading limit of " +
                               std::to_string(max_file_bytes) + " bytes");
  error.subject = path;
  return error;
}

// Reads to the end of the file. The buffer is sized for `expected_size`, the size at opening, and
// one chunk more, so the bytes read are never moved unless the file has grown meanwhile.
failure::Result<std::vector<std::uint8_t>> read_all(int fd, const std::string& path,
                                                    std::size_t expected_size,
                                                    std::uint64_t max_file_bytes,
                                                    std::string_view format) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(expected_size + read_chunk_bytes);
  std::size_t filled = 0;
  for (;;) {
    if (bytes.size() - filled < read_chunk_bytes) {
      bytes.resize(filled + read_chunk_bytes);
    }
    const ssize_t count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tl::unexpected(failure::io_error(path, errno));
    }
    if (count == 0) {
      break;
    }
    filled += static_cast<std::size_t>(count);
    if (filled > max_file_bytes) {
      return tl::unexpected(file_too_large(path, format, max_file_bytes));
    }
  }
  bytes.resize(filled);
  return bytes;
}

// Opens without waiting: O_NONBLOCK keeps a named pipe from blocking the open; it is refused
// right after by its kind.
failure::Result<int> open_for_reading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return tl::unexpected(failure::io_error(path, errno));
  }
  return fd;
}

failure::Result<std::vector<std::uint8_t>> read_regular_file(const FileDescriptor& file,
                                                             const struct stat& status,
                                                             const std::string& path,
                                                             std::uint64_t max_file_bytes,
                                                             std::string_view format) {
  if (S_ISDIR(status.st_mode)) {
    return tl::unexpected(failure::io_error(path, EISDIR));
  }
  if (!S_ISREG(status.st_mode)) {
    return tl::unexpected(
        failure::io_error(path, "not a regular file: " + std::string(file_kind_name(status.st_mode))));
  }
  // Back to blocking reads for the regular file.
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return tl::unexpected(failure::io_error(path, errno));
  }
  if (static_cast<std::uint64_t>(status.st_size) > max_file_bytes) {
    return tl::unexpected(file_too_large(path, format, max_file_bytes));
  }
  return read_all(file.fd, path, static_cast<std::size_t>(status.st_size), max_file_bytes, format);
}

failure::Result<struct stat> file_status(const FileDescriptor& file, const std::string& path) {
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) {
    return tl::unexpected(failure::io_error(path, errno));
  }
  return status;
}

}  // namespace

failure::Result<std::vector<std::uint8_t>> read_file_bytes(const std::string& path,
                                                           const Limits& limits) {
  const failure::Result<int> fd = open_for_reading(path);
  if (!fd) {
    return tl::unexpected(fd.error());
  }
  const FileDescriptor file(*fd);
  return file_status(file, path).and_then(
      [&](const struct stat& status) {
        return read_regular_file(file, status, path, limits.max_file_bytes, {});
      });
}

ReadResult decode_image(std::string_view file_name, std::span<const std::uint8_t> file_bytes,
                        const Limits& limits) {
  return decodable_format(file_name).and_then(
      [&](const FormatEntry& format) { return format.read(file_bytes, limits); });
}

ReadResult read_image(const std::string& path, const Limits& limits) {
  const auto with_path = [&](failure::Error error) {
    error.subject = path;
    return error;
  };
  // Open first: a path that cannot be opened is an input/output error whatever its extension.
  const failure::Result<int> fd = open_for_reading(path);
  if (!fd) {
    return tl::unexpected(fd.error());
  }
  const FileDescriptor file(*fd);
  const failure::Result<struct stat> status = file_status(file, path);
  if (!status) {
    return tl::unexpected(status.error());
  }
  const failure::Result<FormatEntry> format = decodable_format(path);
  if (!format) {
    return tl::unexpected(with_path(format.error()));
  }
  const auto bytes = read_regular_file(file, *status, path, limits.max_file_bytes, format->name);
  if (!bytes) {
    return tl::unexpected(bytes.error());
  }
  return format->read(*bytes, limits).map_error(with_path);
}

}  // namespace halvo::image_io
