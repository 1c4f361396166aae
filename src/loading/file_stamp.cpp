/*
 * Examines a path with one stat call and compares two such results field by field.
 */
#include "loading/file_stamp.hpp"

namespace halvo::loading {

bool operator==(const FileStamp& a, const FileStamp& b) {
  // Times are compared to the nanosecond: a rewrite of equal length within one second may change
  // nothing else.
  return a.device == b.device && a.inode == b.inode && a.mode == b.mode && a.size == b.size &&
         a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
         a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return FileStamp{status.st_dev,  status.st_ino,  status.st_mode,
                   status.st_size, status.st_mtim, status.st_ctim};
}

}  // namespace halvo::loading
