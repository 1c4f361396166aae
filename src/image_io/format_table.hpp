#pragma once

#include <optional>
#include <string_view>

#include "image_io/readers/readers.hpp"

namespace halvo::image_io {

// A recognised image format: its name as errors show it and its reader (none for a format that is
// recognised but refused, such as AVIF).
struct FormatEntry {
  std::string_view name;
  ReaderFunction read = nullptr;
};

// The extension of a path's file name: the text after the last dot, or nothing when the name has
// no dot or its only dot is its first character.
[[nodiscard]] std::optional<std::string_view> file_extension(std::string_view path);

// The format an extension names, compared without regard to ASCII case; nothing when the
// extension names no known format.
[[nodiscard]] std::optional<FormatEntry> format_for_extension(std::string_view extension);

}  // namespace halvo::image_io
