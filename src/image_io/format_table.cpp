/*
 * Finds the reader for a path in two steps: file_extension cuts the extension from the file name,
 * and format_for_extension scans a constant table for it. The extension is a view into the
 * caller's path, so it must not outlive that text, while the format names are string literals and
 * stay valid.
 */
#include "image_io/format_table.hpp"

#include <array>
#include <utility>

namespace halvo::image_io {

namespace {

struct ExtensionRow {
  std::string_view extension;  // lower case
  FormatEntry format;
};

// The only place that knows every format: extension → format name and reader.
constexpr std::array extension_table{
    ExtensionRow{"png", {"PNG", read_png}},
    ExtensionRow{"jpg", {"JPEG", read_jpeg}},
    ExtensionRow{"jpeg", {"JPEG", read_jpeg}},
    ExtensionRow{"gif", {"GIF", read_gif}},
    ExtensionRow{"webp", {"WebP", read_webp}},
    ExtensionRow{"pbm", {"PNM", read_pnm}},
    ExtensionRow{"pam", {"PNM", read_pnm}},
    ExtensionRow{"ppm", {"PNM", read_pnm}},
    ExtensionRow{"pgm", {"PNM", read_pnm}},
    ExtensionRow{"tif", {"TIFF", read_tiff}},
    ExtensionRow{"tiff", {"TIFF", read_tiff}},
    ExtensionRow{"tga", {"TGA", read_tga}},
    ExtensionRow{"dds", {"DDS", read_dds}},
    ExtensionRow{"bmp", {"BMP", read_bmp}},
    ExtensionRow{"ico", {"ICO", read_ico}},
    ExtensionRow{"hdr", {"Radiance HDR", read_radiance_hdr}},
    ExtensionRow{"exr", {"OpenEXR", read_exr}},
    ExtensionRow{"ff", {"farbfeld", read_farbfeld}},
    ExtensionRow{"qoi", {"QOI", read_qoi}},
    // Recognised so the error can name it, but not decoded.
    ExtensionRow{"avif", {"AVIF", nullptr}},
};

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Folds only `a`, so `lower_b` must already be lower case: a table row spelled "PNG" would match
// nothing.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower_b[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string_view> file_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Dropping the folders first keeps their dots out of the search: "a.b/c" leaves "c", which has
  // no extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // ".png" has its dot at 0 and gives nothing; "a.tar.gz" gives "gz", and "a." gives an empty
  // extension, which matches no row.
  if (dot == std::string_view::npos || dot == 0) {
    return std::nullopt;
  }
  return name.substr(dot + 1);
}

std::optional<FormatEntry> format_for_extension(std::string_view extension) {
  for (const ExtensionRow& row : extension_table) {
    if (equals_ignoring_ascii_case(extension, row.extension)) {
      return row.format;
    }
  }
  return std::nullopt;
}

}  // namespace halvo::image_io
