/*
 * Turns the entry lines of a record into pictures and JSON lines. An entry with an output goes
 * through frame_output, which loads both images and takes the landed window from the record;
 * measuring stops at the quality, while drawing goes on to write the overlay and its thumbnail. An
 * entry without an output is set beside its reference and not measured. The drawing and measuring
 * calls share a ReferenceFrames, which has to outlive the frames borrowed from it, and each
 * returns the first error it meets.
 */
#include "overlay/record_overlays.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "image_io/convert.hpp"
#include "image_io/image_reader.hpp"
#include "image_io/png_writer.hpp"
#include "overlay/overlay.hpp"

namespace halvo::overlay {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr const char* thumbnail_folder = "thumbnails";

// A folder that already exists is no error, so this can run again for each picture. The error_code
// overload reports a failure as a Result where the other overload would throw.
failure::Result<void> make_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    return tl::unexpected(failure::io_error(folder.string(), error.value()));
  }
  return {};
}

// The line of an entry without an output.
json entry_line(const record::EntryLine& recorded) {
  return {{"version", record_line_version},
          {"output", nullptr},
          {"entry", recorded.path},
          {"reference", recorded.reference},
          {"stem", recorded.stem}};
}

// An indent of -1 keeps the object on one line, and line breaks inside strings are escaped, so one
// object is one line of output. The replace handler puts U+FFFD for bytes that are not UTF-8, as a
// file name may hold; the default handler would throw.
std::string compact(const json& line) {
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The value rounded to 4 decimals as "%.4f" rounds it, as a JSON number.
json rounded(double value) {
  // Going through text and back gives the double nearest to the rounded decimal, so 0.123456
  // becomes "0.1235" and is printed as 0.1235 without a tail of further digits.
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", value);
  return std::strtod(text, nullptr);
}

}  // namespace

// The returned pointer stays valid while this object lives, since adding to a std::map does not
// move its other elements. The key is the path as spelled, so two spellings of one file are
// decoded twice. A failed read is not kept and is tried again on the next call.
failure::Result<const GrayFrame*> ReferenceFrames::frame(const std::string& path) {
  if (const auto known = frames_.find(path); known != frames_.end()) {
    return &known->second;
  }
  const auto image = image_io::read_image((run_dir_ / path).string());
  if (!image) {
    return tl::unexpected(image.error());
  }
  GrayFrame frame{image->width, image->height, image_io::convert_to_gray(*image)};
  return &frames_.emplace(path, std::move(frame)).first->second;
}

namespace {

// An output's gray plane on its reference's frame, with the window where its entry landed.
struct FramedOutput {
  // Borrowed from the ReferenceFrames passed to frame_output, not owned.
  const GrayFrame* reference = nullptr;
  std::vector<std::uint8_t> aligned_gray;
  geometry::LandedWindow landed;
};

failure::Result<FramedOutput> frame_output(const record::EntryLine& recorded,
                                           ReferenceFrames& references, const fs::path& run_dir) {
  // Built before the check below so that its error has a path to name; without an output that is
  // the run's folder.
  const std::string output_path = (run_dir / recorded.output.value_or("")).string();
  if (!recorded.output || !recorded.placement) {
    return tl::unexpected(failure::io_error(output_path, "the entry line names no output"));
  }
  const record::Placement& place = *recorded.placement;
  const auto reference = references.frame(recorded.reference);
  if (!reference) {
    return tl::unexpected(reference.error());
  }
  const GrayFrame& frame = **reference;
  const auto aligned = image_io::read_image(output_path);
  if (!aligned) {
    return tl::unexpected(aligned.error());
  }
  // The ends are exclusive: on a reference 600 rows high a row_end of 600 passes and 601 is
  // refused. Without this the window could cover pixels that neither plane has.
  if (place.row_end > frame.height || place.col_end > frame.width) {
    return tl::unexpected(failure::io_error(
        output_path, "the recorded window reaches beyond the reference " + recorded.reference));
  }
  // The output is brought onto the reference's frame, because measuring and composing take one
  // width and height for both planes.
  FramedOutput framed{&frame, gray_on_frame(*aligned, frame.width, frame.height), {}};
  framed.landed.row_begin = place.row_begin;
  framed.landed.row_end = place.row_end;
  framed.landed.col_begin = place.col_begin;
  framed.landed.col_end = place.col_end;
  framed.landed.row_shift = place.row_shift;
  framed.landed.col_shift = place.col_shift;
  return framed;
}

// The line of an entry with an output; frame_output has checked that it has one.
json output_line(const record::EntryLine& recorded, const AlignmentQuality& quality) {
  // The fields print in this order because ordered_json keeps insertion order, and what a caller
  // adds later comes last. A missing correlation becomes null, which keeps it apart from a
  // measured 0.
  return {{"version", record_line_version},
          {"output", recorded.output.value_or("")},
          {"entry", recorded.path},
          {"reference", recorded.reference},
          {"stem", recorded.stem},
          {"step", recorded.accepted_step.value_or(0)},
          {"row_shift", recorded.placement ? recorded.placement->row_shift : 0},
          {"col_shift", recorded.placement ? recorded.placement->col_shift : 0},
          {"correlation", quality.correlation ? rounded(*quality.correlation) : json(nullptr)},
          {"overlap", rounded(quality.overlap_share)}};
}

}  // namespace

// Takes the same path through frame_output as drawing does, so both give the same quality for the
// same files.
failure::Result<AlignmentQuality> measure_recorded_output(const record::EntryLine& recorded,
                                                          ReferenceFrames& references,
                                                          const fs::path& run_dir) {
  const auto framed = frame_output(recorded, references, run_dir);
  if (!framed) {
    return tl::unexpected(framed.error());
  }
  const GrayFrame& frame = *framed->reference;
  return measure_alignment(frame.gray, framed->aligned_gray, frame.width, frame.height,
                           framed->landed);
}

failure::Result<DrawnOutput> draw_recorded_output(const record::EntryLine& recorded,
                                                  ReferenceFrames& references,
                                                  const fs::path& run_dir, const fs::path& out_dir,
                                                  const Sides& sides) {
  const auto framed = frame_output(recorded, references, run_dir);
  if (!framed) {
    return tl::unexpected(framed.error());
  }
  const GrayFrame& frame = *framed->reference;
  const std::vector<std::uint8_t>& aligned_gray = framed->aligned_gray;
  // The quality is measured on the full-size planes, before any shrinking, so the chosen sides do
  // not affect it.
  DrawnOutput drawn{recorded,
                    measure_alignment(frame.gray, aligned_gray, frame.width, frame.height,
                                      framed->landed),
                    recorded.stem + "_overlay.png",
                    std::string(thumbnail_folder) + "/" + recorded.stem + "_thumbnail.png"};
  const RgbPicture picture = downscale(
      compose_overlay(frame.gray, aligned_gray, frame.width, frame.height), sides.overlay);
  // Shrunk from the finished overlay, not composed anew; with the default sides, the 160-pixel
  // thumbnail comes from the picture already limited to 800.
  const RgbPicture thumbnail = downscale(picture, sides.thumbnail);
  // Has to come before both writes: creating the thumbnail folder also creates out_dir above it,
  // where the overlay goes.
  if (auto made = make_folder(out_dir / thumbnail_folder); !made) {
    return tl::unexpected(made.error());
  }
  if (auto written = image_io::write_rgb_picture((out_dir / drawn.overlay).string(), picture.width,
                                                 picture.height, picture.rgb);
      !written) {
    return tl::unexpected(written.error());
  }
  // If this write fails, the overlay written above stays on disk, but the caller gets the error
  // and no DrawnOutput.
  if (auto written = image_io::write_rgb_picture((out_dir / drawn.thumbnail).string(),
                                                 thumbnail.width, thumbnail.height, thumbnail.rgb);
      !written) {
    return tl::unexpected(written.error());
  }
  return drawn;
}

failure::Result<DrawnPair> draw_entry_pair(const record::EntryLine& recorded,
                                           ReferenceFrames& references, const fs::path& run_dir,
                                           const fs::path& out_dir, const Sides& sides) {
  const auto reference = references.frame(recorded.reference);
  if (!reference) {
    return tl::unexpected(reference.error());
  }
  const auto entry = image_io::read_image((run_dir / recorded.path).string());
  if (!entry) {
    return tl::unexpected(entry.error());
  }
  const GrayFrame& frame = **reference;
  // The entry keeps its own width and height here; with no placement to apply, it is not laid on
  // the reference's frame.
  const RgbPicture pair =
      side_by_side(gray_picture(frame.gray, frame.width, frame.height),
                   gray_picture(image_io::convert_to_gray(*entry), entry->width, entry->height),
                   sides.thumbnail);
  // The `_pair` ending keeps this file apart from the `_thumbnail` of an output with the same
  // stem, as both go into one folder.
  DrawnPair drawn{recorded, std::string(thumbnail_folder) + "/" + recorded.stem + "_pair.png"};
  if (auto made = make_folder(out_dir / thumbnail_folder); !made) {
    return tl::unexpected(made.error());
  }
  if (auto written = image_io::write_rgb_picture((out_dir / drawn.thumbnail).string(), pair.width,
                                                 pair.height, pair.rgb);
      !written) {
    return tl::unexpected(written.error());
  }
  return drawn;
}

std::string drawn_pair_line(const DrawnPair& drawn) {
  json line = entry_line(drawn.recorded);
  line["thumbnail"] = drawn.thumbnail;
  return compact(line);
}

std::string drawn_output_line(const DrawnOutput& drawn) {
  json line = output_line(drawn.recorded, drawn.quality);
  line["overlay"] = drawn.overlay;
  line["thumbnail"] = drawn.thumbnail;
  return compact(line);
}

// Shares output_line with drawn_output_line, so the fields common to both cannot drift apart.
std::string measured_output_line(const record::EntryLine& recorded,
                                 const AlignmentQuality& quality) {
  return compact(output_line(recorded, quality));
}

std::string unmeasured_entry_line(const record::EntryLine& recorded) {
  return compact(entry_line(recorded));
}

}  // namespace halvo::overlay
