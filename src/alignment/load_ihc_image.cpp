/*
 * Derives a name stem from a path by text alone, without touching the file system, and turns a
 * decoded image into separate gray and RGB planes.
 */
#include "alignment/load_ihc_image.hpp"

#include "image_io/convert.hpp"

namespace halvo::alignment {

std::optional<std::string> take_ihc_stem(std::string_view ihc_path) {
  const std::size_t slash = ihc_path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? ihc_path : ihc_path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return std::nullopt;
  }
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 starts a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0) {
    return std::string(name);
  }
  return std::string(name.substr(0, dot));
}

reference_analysis::LoadResult<IhcImage> load_ihc_image(const std::string& ihc_path) {
  // The lambda runs only for a loaded image; a failure passes through map unchanged.
  return reference_analysis::load_checked_image(ihc_path).map([](image_io::DecodedImage&& image) {
    // Gray must be made first: the move below takes the samples out of the image.
    IhcImage ihc_image{image.width, image.height, image_io::convert_to_gray(image), {}};
    // For 8-bit RGB the conversion to RGB is the identity: the decoded samples are taken over
    // instead of copied.
    if (image.layout == image_io::PixelLayout::rgb8) {
      ihc_image.rgb = std::move(std::get<std::vector<std::uint8_t>>(image.samples));
    } else {
      ihc_image.rgb = image_io::convert_to_rgb(image);
    }
    return ihc_image;
  });
}

}  // namespace halvo::alignment
