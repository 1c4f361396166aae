#pragma once

// What identifies the content of a file as far as the file system tells: a file replaced by
// rename has another inode, one written in place another change time. Work done on a file ahead
// of its turn is kept only if the file's stamp is the same when its turn comes.
#include <sys/stat.h>

#include <optional>
#include <string>

namespace halvo::loading {

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  [[nodiscard]] bool regular() const { return S_ISREG(mode); }
  friend bool operator==(const FileStamp& a, const FileStamp& b);
};

// The stamp of what `path` names (links followed, as a reader opens it); nothing when it cannot be
// examined (missing, a dangling link, no permission).
[[nodiscard]] std::optional<FileStamp> file_stamp(const std::string& path);

}  // namespace halvo::loading
