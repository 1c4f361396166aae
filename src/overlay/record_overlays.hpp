#pragma once

// The overlays of a study run, drawn from its record (docs/record.md): for every output the run
// left, the reference and the output laid over each other, a thumbnail of that, and the
// alignment's quality over the window where the entry landed, and for every entry left without an
// output, a thumbnail of it beside its reference. The image of an entry with an output is not
// read: its placement comes from the record.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "failure/error.hpp"
#include "overlay/quality.hpp"
#include "record/read_record.hpp"

namespace halvo::overlay {

// The `version` of every line printed for a record; it rises when a field is removed, renamed or
// changes its meaning.
inline constexpr int record_line_version = 1;

struct Sides {
  std::uint32_t overlay = 800;
  std::uint32_t thumbnail = 160;
};

// A reference's gray plane.
struct GrayFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> gray;
};

// The references of one call, each decoded the first time it is asked for and kept.
class ReferenceFrames {
 public:
  explicit ReferenceFrames(std::filesystem::path run_dir) : run_dir_(std::move(run_dir)) {}

  // The gray plane of the reference at `path` (relative to the run's folder).
  [[nodiscard]] failure::Result<const GrayFrame*> frame(const std::string& path);

 private:
  std::filesystem::path run_dir_;
  std::map<std::string, GrayFrame> frames_;
};

// What was drawn for one output: its record line, the quality, and the overlay and thumbnail
// written (relative to the folder of the overlays).
struct DrawnOutput {
  record::EntryLine recorded;
  AlignmentQuality quality;
  std::string overlay;
  std::string thumbnail;
};

// Reads `run_dir`/output of an entry line with an output, writes `out_dir`/<stem>_overlay.png and
// `out_dir`/thumbnails/<stem>_thumbnail.png (the entry's stem as the record states it), each
// whole or not at all (renamed into place, but not synced: a picture lost to a power cut is
// drawn again from the record), and measures the quality over the recorded window.
[[nodiscard]] failure::Result<DrawnOutput> draw_recorded_output(
    const record::EntryLine& recorded, ReferenceFrames& references,
    const std::filesystem::path& run_dir, const std::filesystem::path& out_dir, const Sides& sides);

// What was drawn for an entry whose last alignment wrote no output: its reference and itself side
// by side (the thumbnail, relative to the folder of the overlays).
struct DrawnPair {
  record::EntryLine recorded;
  std::string thumbnail;
};

// Reads the entry at `run_dir`/entry and writes `out_dir`/thumbnails/<stem>_pair.png: the
// reference on the left, the entry on the right, each in gray and shrunk to the thumbnail side, on
// white (written whole or not at all, as the overlays).
[[nodiscard]] failure::Result<DrawnPair> draw_entry_pair(const record::EntryLine& recorded,
                                                         ReferenceFrames& references,
                                                         const std::filesystem::path& run_dir,
                                                         const std::filesystem::path& out_dir,
                                                         const Sides& sides);

// One JSON object: version, output (null), entry, reference, stem, thumbnail.
[[nodiscard]] std::string drawn_pair_line(const DrawnPair& drawn);

// One JSON object: version, output, entry, reference, stem, step, row_shift, col_shift,
// correlation (null when undefined) and overlap (both rounded to 4 decimals), overlay, thumbnail.
[[nodiscard]] std::string drawn_output_line(const DrawnOutput& drawn);

// Reads `run_dir`/output and measures the quality over the recorded window, as
// draw_recorded_output does, drawing and writing nothing.
[[nodiscard]] failure::Result<AlignmentQuality> measure_recorded_output(
    const record::EntryLine& recorded, ReferenceFrames& references,
    const std::filesystem::path& run_dir);

// The line of drawn_output_line without overlay and thumbnail.
[[nodiscard]] std::string measured_output_line(const record::EntryLine& recorded,
                                               const AlignmentQuality& quality);

// The line of drawn_pair_line without thumbnail: version, output (null), entry, reference, stem.
[[nodiscard]] std::string unmeasured_entry_line(const record::EntryLine& recorded);

}  // namespace halvo::overlay
