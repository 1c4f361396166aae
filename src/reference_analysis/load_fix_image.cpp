/*
 * Loads an image from a path, refuses it when it is too large, and for the reference reduces it to
 * a gray plane.
 */
#include "reference_analysis/load_fix_image.hpp"

#include "image_io/convert.hpp"
#include "image_io/image_reader.hpp"

namespace halvo::reference_analysis {

LoadResult<image_io::DecodedImage> load_checked_image(const std::string& path) {
  image_io::ReadResult decoded = image_io::read_image(path);
  if (!decoded) {
    return tl::unexpected(LoadFailure{LoadFailure::Kind::unreadable, std::move(decoded.error())});
  }
  // The limit itself is refused: 4999 passes, 5000 does not. The error member stays default here,
  // so callers must look at the kind first.
  if (decoded->width >= size_limit || decoded->height >= size_limit) {
    return tl::unexpected(LoadFailure{LoadFailure::Kind::too_large, {}});
  }
  return std::move(*decoded);
}

LoadResult<FixImage> load_fix_image(const std::string& fix_path) {
  // The conversion runs on success alone; a LoadFailure passes through map unchanged.
  return load_checked_image(fix_path).map([](const image_io::DecodedImage& image) {
    return FixImage{image.width, image.height, image_io::convert_to_gray(image)};
  });
}

}  // namespace halvo::reference_analysis
