#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "failure/error.hpp"

namespace halvo::file_pattern {

// One item of an expansion: a path ("fix_data/a.png") or the error of a folder whose listing
// failed.
using PatternItem = failure::Result<std::string>;

// One listing of a folder: its items, and the names it passed over (not valid UTF-8), in
// ascending byte order.
struct FolderListing {
  std::vector<PatternItem> items;
  std::vector<std::string> passed_over;
};

// Expands the pattern "./<folder>/*": every entry directly inside `folder` (names that begin with
// a dot included; files, folders and other kinds alike), as "<folder>/<name>" in ascending byte
// order of the names. Names that are not valid UTF-8 are passed over: they are no item, and the
// listing names them apart. A missing folder or a plain file in its place yields nothing; a
// folder whose listing fails yields a single error item (and no name passed over).
[[nodiscard]] FolderListing list_folder(std::string_view folder);

// The items of list_folder(folder).
[[nodiscard]] std::vector<PatternItem> expand_folder_entries(std::string_view folder);

}  // namespace halvo::file_pattern
