#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "failure/error.hpp"

namespace halvo::file_pattern {

// One item of an expansion: a path ("fix_data/a.png") or the error of a folder whose listing
// failed.
using PatternItem = failure::Result<std::string>;

// Expands the pattern "./<folder>/*": every entry directly inside `folder` (names that begin with
// a dot included; files, folders and other kinds alike), as "<folder>/<name>" in ascending byte
// order of the names. Names that are not valid UTF-8 are passed over. A missing folder or a plain
// file in its place yields nothing; a folder whose listing fails yields a single error item.
[[nodiscard]] std::vector<PatternItem> expand_folder_entries(std::string_view folder);

}  // namespace halvo::file_pattern
