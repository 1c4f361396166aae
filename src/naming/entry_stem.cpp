/*
 * Cuts a stem out of a path's last component and builds an output name from a stem and the fixed
 * suffix.
 */
#include "naming/entry_stem.hpp"

namespace halvo::naming {

std::optional<std::string> take_ihc_stem(std::string_view ihc_path) {
  const std::size_t slash = ihc_path.rfind('/');
  // Without a slash, the whole path is already the last component.
  const std::string_view name =
      slash == std::string_view::npos ? ihc_path : ihc_path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return std::nullopt;
  }
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return std::string(name);
  }
  return std::string(name.substr(0, dot));
}

std::string output_name(std::string_view ihc_stem) {
  return std::string(ihc_stem) + std::string(output_suffix);
}

}  // namespace halvo::naming
