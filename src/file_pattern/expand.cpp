#include "file_pattern/expand.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "handles/release.hpp"
#include "text/debug_form.hpp"

namespace halvo::file_pattern {

namespace {

using DirHandle = std::unique_ptr<DIR, handles::Release<::closedir>>;

bool is_dot_or_dot_dot(std::string_view name) { return name == "." || name == ".."; }

// The names of an open folder: those the pattern takes, and those it passes over.
struct Names {
  std::vector<std::string> taken;
  std::vector<std::string> passed_over;
};

// Reads every name of an open folder; fails with the errno of a failed readdir.
failure::Result<Names> read_names(DIR* dir, const std::string& folder) {
  Names names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        return tl::unexpected(failure::listing_error(folder, errno));
      }
      return names;
    }
    const std::string_view name(entry->d_name);
    if (is_dot_or_dot_dot(name)) {
      continue;
    }
    (text::is_valid_utf8(name) ? names.taken : names.passed_over).emplace_back(name);
  }
}

}  // namespace

FolderListing list_folder(std::string_view folder) {
  const std::string folder_path(folder);
  FolderListing listing;
  const DirHandle dir(::opendir(folder_path.c_str()));
  if (!dir) {
    // A folder that does not exist (or a plain file, or a dangling link in its place) matches
    // nothing, as a pattern over it would; any other failure is reported as an error item.
    if (errno != ENOENT && errno != ENOTDIR) {
      listing.items.emplace_back(tl::unexpected(failure::listing_error(folder_path, errno)));
    }
    return listing;
  }
  auto names = read_names(dir.get(), folder_path);
  if (!names) {
    listing.items.emplace_back(tl::unexpected(std::move(names.error())));
    return listing;
  }
  // std::string compares as unsigned bytes: capitals before small letters, a prefix first.
  std::sort(names->taken.begin(), names->taken.end());
  std::sort(names->passed_over.begin(), names->passed_over.end());
  listing.items.reserve(names->taken.size());
  for (const std::string& name : names->taken) {
    listing.items.emplace_back(folder_path + "/" + name);
  }
  listing.passed_over = std::move(names->passed_over);
  return listing;
}

std::vector<PatternItem> expand_folder_entries(std::string_view folder) {
  return list_folder(folder).items;
}

}  // namespace halvo::file_pattern
