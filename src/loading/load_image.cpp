/*
 * Turns a path into the planes a run works on: both loaders go through load_checked_image and
 * convert inside map, so a read or size error passes on unchanged and nothing is converted for it.
 */
#include "loading/load_image.hpp"

#include <utility>

#include "image_io/convert.hpp"
#include "image_io/image_reader.hpp"

namespace halvo::loading {

failure::Result<image_io::DecodedImage> load_checked_image(const std::string& path) {
  image_io::ReadResult decoded = image_io::read_image(path);
  if (!decoded) {
    return tl::unexpected(std::move(decoded.error()));
  }
  // A side of 4999 passes, one of 5000 is refused.
  if (decoded->width >= size_limit || decoded->height >= size_limit) {
    return tl::unexpected(failure::size_limit_error(path));
  }
  return std::move(*decoded);
}

failure::Result<FixImage> load_fix_image(const std::string& fix_path) {
  return load_checked_image(fix_path).map([](const image_io::DecodedImage& image) {
    return FixImage{image.width, image.height, image_io::convert_to_gray(image)};
  });
}

failure::Result<IhcImage> load_ihc_image(const std::string& ihc_path) {
  return load_checked_image(ihc_path).map([](image_io::DecodedImage&& image) {
    // Gray is computed first, because the rgb8 branch below moves the samples out of the image and
    // leaves nothing to convert.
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

}  // namespace halvo::loading
