/*
 * Turns a NUL-separated batch list into items, then draws, writes and measures one item at a time.
 * The parser checks the list's shape and numbers but opens no file; a missing image only shows up
 * once its item is drawn. Drawing brings both gray planes to the reference's size, because the
 * measuring and composing steps index them with one shared width and height. The item's result is
 * finally formatted as one tab-separated line.
 */
#include "overlay/batch.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "image_io/convert.hpp"
#include "image_io/image_reader.hpp"
#include "image_io/png_writer.hpp"
#include "overlay/overlay.hpp"

namespace halvo::overlay {

namespace {

constexpr std::size_t fields_per_item = 8;
constexpr std::uint8_t white = 255;

// Accepts plain decimal digits that fill the whole text. from_chars stops at the first character
// it cannot use, so the end check is what rejects "12px"; a sign, a leading space or a value
// beyond 32 bits fails as well.
bool parse_number(const std::string& text, std::uint32_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

tl::expected<std::vector<BatchItem>, std::string> parse_batch_list(
    std::span<const std::uint8_t> bytes) {
  std::vector<std::string> fields;
  std::string field;
  for (const std::uint8_t byte : bytes) {
    if (byte == 0) {
      fields.push_back(std::move(field));
      // A moved-from string has unspecified contents, so it is cleared before the next field is
      // collected.
      field.clear();
    } else {
      field.push_back(static_cast<char>(byte));
    }
  }
  // Bytes left in `field` mean the last NUL is missing. With 17 complete fields, 17 / 8 + 1 names
  // item 3 as the broken one. An empty list passes and yields no items.
  if (!field.empty() || fields.size() % fields_per_item != 0) {
    return tl::unexpected("the list ends inside item " +
                          std::to_string(fields.size() / fields_per_item + 1) +
                          " (each item is 8 fields, each ended by a NUL byte)");
  }
  std::vector<BatchItem> items;
  for (std::size_t i = 0; i < fields.size(); i += fields_per_item) {
    // The three numbers start as 0 and are parsed from fields 3 to 5 below, where x1 comes before
    // x0.
    BatchItem item{fields[i],     fields[i + 1], fields[i + 2], 0, 0, 0,
                   fields[i + 6], fields[i + 7]};
    // A step of 0 is refused, while offsets of 0 are valid. The thumbnail path is the one path
    // that may be empty.
    if (!parse_number(fields[i + 3], item.step) || item.step == 0 ||
        !parse_number(fields[i + 4], item.x1) || !parse_number(fields[i + 5], item.x0) ||
        item.reference.empty() || item.aligned.empty() || item.entry.empty() ||
        item.overlay.empty()) {
      return tl::unexpected("item " + std::to_string(items.size() + 1) +
                            " is malformed (empty path, or step, x1, x0 not whole numbers)");
    }
    items.push_back(std::move(item));
  }
  return items;
}

failure::Result<ItemResult> draw_and_measure(const BatchItem& item, const Sides& sides) {
  const auto reference = image_io::read_image(item.reference);
  if (!reference) {
    return tl::unexpected(reference.error());
  }
  const auto aligned = image_io::read_image(item.aligned);
  if (!aligned) {
    return tl::unexpected(aligned.error());
  }
  const auto entry = image_io::read_image(item.entry);
  if (!entry) {
    return tl::unexpected(entry.error());
  }
  const std::uint32_t width = reference->width;
  const std::uint32_t height = reference->height;
  const std::vector<std::uint8_t> reference_gray = image_io::convert_to_gray(*reference);
  const std::vector<std::uint8_t> aligned_gray = gray_on_frame(*aligned, width, height);
  ItemResult result;
  // The row offset x0 goes in before the column offset x1, the reverse of their order in the list.
  result.landed = result_output::landed_window(entry->width, entry->height, width, height,
                                               item.step, item.x0, item.x1);
  // Measured on the full-size planes, so the requested picture sides have no influence on the
  // figures.
  result.quality = measure_alignment(reference_gray, aligned_gray, width, height, result.landed);

  const RgbPicture full = compose_overlay(reference_gray, aligned_gray, width, height);
  const RgbPicture picture = downscale(full, sides.overlay);
  if (auto written =
          image_io::write_rgb_png(item.overlay, picture.width, picture.height, picture.rgb);
      !written) {
    return tl::unexpected(written.error());
  }
  if (!item.thumbnail.empty()) {
    // Shrinks the already reduced overlay rather than the full picture, which leaves far fewer
    // pixels to average. If this write fails the item reports an error, though its overlay file
    // has already been written.
    const RgbPicture thumbnail = downscale(picture, sides.thumbnail);
    if (auto written = image_io::write_rgb_png(item.thumbnail, thumbnail.width, thumbnail.height,
                                               thumbnail.rgb);
        !written) {
      return tl::unexpected(written.error());
    }
  }
  return result;
}

std::vector<std::uint8_t> gray_on_frame(const image_io::DecodedImage& image, std::uint32_t width,
                                        std::uint32_t height) {
  const std::vector<std::uint8_t> gray = image_io::convert_to_gray(image);
  if (image.width == width && image.height == height) {
    return gray;
  }
  std::vector<std::uint8_t> framed(std::size_t{width} * height, white);
  // Copies only the area both sizes share: a larger image is cropped at the right and bottom, a
  // smaller one leaves white there.
  for (std::uint32_t y = 0; y < std::min(height, image.height); ++y) {
    for (std::uint32_t x = 0; x < std::min(width, image.width); ++x) {
      framed[std::size_t{y} * width + x] = gray[std::size_t{y} * image.width + x];
    }
  }
  return framed;
}

std::string result_line(std::size_t index, const ItemResult& result) {
  // Stays an empty string when there is no correlation, so two tabs follow each other and the
  // later columns keep their positions.
  char correlation[32] = "";
  if (result.quality.correlation) {
    std::snprintf(correlation, sizeof correlation, "%.4f", *result.quality.correlation);
  }
  char line[160];
  std::snprintf(line, sizeof line, "%zu\t%s\t%.4f\t%lld\t%lld", index, correlation,
                result.quality.overlap_share, static_cast<long long>(result.landed.row_shift),
                static_cast<long long>(result.landed.col_shift));
  return line;
}

}  // namespace halvo::overlay
