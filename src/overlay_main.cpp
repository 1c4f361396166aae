// halvo_overlay: shows at a glance how well an aligned image lies on its reference. Writes a PNG in
// which the reference's tissue is magenta, the aligned image's tissue green and tissue in both gray
// (glass stays white), downscaled so that its longer side is at most --longest-side pixels
// (default 800).
//
//   halvo_overlay REFERENCE ALIGNED OUTPUT.png [--longest-side N]
//   halvo_overlay --record RECORD --run-dir DIR --out OUTDIR [--longest-side N]
//                 [--thumbnail-side N]
//   halvo_overlay --record RECORD --run-dir DIR --measure
//   halvo_overlay --turn-search JOB
//   halvo_overlay --help | --version
//
// With --record, one call draws every output that a run of halvo_alignment in DIR left, as its
// record (docs/record.md) names them, writes a thumbnail of each overlay too, and prints per
// output one JSON object with the alignment's quality (overlay/record_overlays.hpp); for an entry
// left without an output, it draws the entry beside its reference instead. With --measure it
// prints the same lines without overlay and thumbnail and writes no file (a search that only
// ranks alignments by their quality). The first output that fails stops the call with status 1.
//
// With --turn-search it chooses the turn of each entry of a job (turn_search/turn_job.hpp): one
// JSON line per entry on standard output, its progress on standard error.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.hpp"
#include "image_io/convert.hpp"
#include "image_io/image_reader.hpp"
#include "image_io/png_writer.hpp"
#include "overlay/overlay.hpp"
#include "overlay/record_overlays.hpp"
#include "record/read_record.hpp"
#include "turn_search/turn_job.hpp"

namespace {

namespace image_io = halvo::image_io;
namespace overlay = halvo::overlay;
namespace record = halvo::record;

constexpr std::uint32_t default_longest_side = 800;
constexpr int usage_status = 2;
constexpr int failure_status = 1;

constexpr const char* usage_line =
    "usage: halvo_overlay REFERENCE ALIGNED OUTPUT.png [--longest-side N]\n"
    "       halvo_overlay --record RECORD --run-dir DIR --out OUTDIR [--longest-side N]\n"
    "                     [--thumbnail-side N]\n"
    "       halvo_overlay --record RECORD --run-dir DIR --measure\n"
    "       halvo_overlay --turn-search JOB\n";

constexpr const char* help_text =
    "\n"
    "Writes OUTPUT.png, the aligned image laid over its reference for checking by eye: tissue of\n"
    "the reference alone in magenta, tissue of the aligned image alone in green, tissue in both "
    "in\n"
    "gray, glass white (misalignment shows as magenta and green fringes), scaled so that its\n"
    "longer side is at most N pixels (default 800).\n"
    "\n"
    "With --record, reads RECORD, the record of a run of halvo_alignment in DIR (HALVO_RECORD),\n"
    "and for every output file the run left (the last entry that names it) writes\n"
    "OUTDIR/<stem>_overlay.png and OUTDIR/thumbnails/<stem>_thumbnail.png, in the order of the\n"
    "output names, and prints one JSON object a line: output, entry, reference, step, row_shift,\n"
    "col_shift, correlation (of reference and output gray over the window where the entry landed,\n"
    "null when undefined), overlap (the window's share of the frame), overlay and thumbnail\n"
    "(relative to OUTDIR). Then, for every entry whose last alignment wrote no output (one per\n"
    "stem, the last), it writes OUTDIR/thumbnails/<stem>_pair.png, the reference on the left and\n"
    "the entry on the right, each in gray within the thumbnail side, and prints output (null),\n"
    "entry, reference and thumbnail.\n"
    "\n"
    "With --measure in place of --out, it prints the same lines without overlay and thumbnail\n"
    "and writes no file.\n"
    "\n"
    "With --turn-search, reads JOB (a JSON file, or - for standard input: the references, the\n"
    "entries and a folder for turned entries, or null), chooses for every entry the turn and\n"
    "mirror that lay it best on the references, writes each entry whose turn is taken to the\n"
    "folder, turned at full resolution, and prints one JSON object a line per entry; how far it\n"
    "is goes to standard error at least every 2 seconds.\n"
    "\n"
    "  --longest-side N    longest side of the overlay, in pixels\n"
    "  --record RECORD     draw and measure every output RECORD names\n"
    "  --run-dir DIR       the folder the recorded run worked in\n"
    "  --out OUTDIR        the folder for the overlays and their thumbnails\n"
    "  --thumbnail-side N  longest side of a thumbnail (default 160)\n"
    "  --measure           with --record: measure only, draw nothing\n"
    "  --turn-search JOB   choose the turns of a job's entries\n"
    "  --help              print this text and exit\n"
    "  --version           print the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 an image could not be read or written, 2 wrong arguments or a record\n"
    "that cannot be read.\n";

constexpr const char* version_text = "halvo_overlay " HALVO_VERSION "\n";

struct Arguments {
  std::string reference;
  std::string aligned;
  std::string output;
  std::uint32_t longest_side = default_longest_side;
  std::uint32_t thumbnail_side = overlay::Sides{}.thumbnail;
  std::string record;  // not empty: draw the outputs of this record
  std::string run_dir;
  std::string out_dir;
  bool measure = false;  // with record: print the quality lines, draw nothing
};

bool parse_side(std::string_view value, std::uint32_t& side) {
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), side);
  return error == std::errc{} && end == value.data() + value.size() && side != 0;
}

// An option's value: not empty, and given once.
bool take_path(const char* value, std::string& path) {
  if (!path.empty() || *value == '\0') {
    return false;
  }
  path = value;
  return true;
}

bool parse_arguments(int argc, char** argv, Arguments& arguments) {
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    const bool has_value = i + 1 < argc;
    if (argument == "--longest-side" && has_value) {
      if (!parse_side(argv[++i], arguments.longest_side)) {
        return false;
      }
    } else if (argument == "--thumbnail-side" && has_value) {
      if (!parse_side(argv[++i], arguments.thumbnail_side)) {
        return false;
      }
    } else if (argument == "--record" && has_value) {
      if (!take_path(argv[++i], arguments.record)) {
        return false;
      }
    } else if (argument == "--run-dir" && has_value) {
      if (!take_path(argv[++i], arguments.run_dir)) {
        return false;
      }
    } else if (argument == "--measure" && !arguments.measure) {
      arguments.measure = true;
    } else if (argument == "--out" && has_value) {
      if (!take_path(argv[++i], arguments.out_dir)) {
        return false;
      }
    } else {
      positional.push_back(argument);
    }
  }
  if (!arguments.record.empty() || !arguments.run_dir.empty() || !arguments.out_dir.empty() ||
      arguments.measure) {
    // Either drawn into OUTDIR or measured only, never both.
    return positional.empty() && !arguments.record.empty() && !arguments.run_dir.empty() &&
           arguments.out_dir.empty() == arguments.measure;
  }
  if (positional.size() != 3) {
    return false;
  }
  arguments.reference = positional[0];
  arguments.aligned = positional[1];
  arguments.output = positional[2];
  return true;
}

int fail(const halvo::failure::Error& error) {
  std::fprintf(stderr, "halvo_overlay: %s\n", error.debug_form().c_str());
  return failure_status;
}

int draw_record(const Arguments& arguments) {
  const auto bytes = image_io::read_file_bytes(arguments.record);
  if (!bytes) {
    std::fprintf(stderr, "halvo_overlay: %s\n", bytes.error().debug_form().c_str());
    return usage_status;
  }
  const auto recorded = record::read_entry_lines(*bytes);
  if (!recorded) {
    std::fprintf(stderr, "halvo_overlay: %s: %s\n", arguments.record.c_str(),
                 recorded.error().c_str());
    return usage_status;
  }
  const overlay::Sides sides{arguments.longest_side, arguments.thumbnail_side};
  overlay::ReferenceFrames references(arguments.run_dir);
  for (const record::EntryLine& output : record::last_writer_of_each_output(*recorded)) {
    if (arguments.measure) {
      const auto quality = overlay::measure_recorded_output(output, references, arguments.run_dir);
      if (!quality) {
        return fail(quality.error());
      }
      if (std::printf("%s\n", overlay::measured_output_line(output, *quality).c_str()) < 0) {
        return failure_status;
      }
      continue;
    }
    const auto drawn = overlay::draw_recorded_output(output, references, arguments.run_dir,
                                                     arguments.out_dir, sides);
    if (!drawn) {
      return fail(drawn.error());
    }
    if (std::printf("%s\n", overlay::drawn_output_line(*drawn).c_str()) < 0) {
      return failure_status;
    }
  }
  for (const record::EntryLine& entry : record::last_entries_without_output(*recorded)) {
    if (arguments.measure) {
      if (std::printf("%s\n", overlay::unmeasured_entry_line(entry).c_str()) < 0) {
        return failure_status;
      }
      continue;
    }
    const auto drawn =
        overlay::draw_entry_pair(entry, references, arguments.run_dir, arguments.out_dir, sides);
    if (!drawn) {
      return fail(drawn.error());
    }
    if (std::printf("%s\n", overlay::drawn_pair_line(*drawn).c_str()) < 0) {
      return failure_status;
    }
  }
  return std::fflush(stdout) == 0 ? 0 : failure_status;
}

int draw_pair(const Arguments& arguments) {
  const auto reference = image_io::read_image(arguments.reference);
  if (!reference) {
    return fail(reference.error());
  }
  const auto aligned = image_io::read_image(arguments.aligned);
  if (!aligned) {
    return fail(aligned.error());
  }
  const overlay::RgbPicture picture =
      overlay::downscale(overlay::compose_overlay(
                             image_io::convert_to_gray(*reference),
                             overlay::gray_on_frame(*aligned, reference->width, reference->height),
                             reference->width, reference->height),
                         arguments.longest_side);
  const auto written =
      image_io::write_rgb_picture(arguments.output, picture.width, picture.height, picture.rgb);
  if (!written) {
    return fail(written.error());
  }
  return 0;
}

}  // namespace

// Seconds between two progress lines of the turn search.
constexpr auto progress_interval = std::chrono::seconds(2);

int search_turns(const std::string& job_path) {
  std::string text;
  if (job_path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    const auto bytes = image_io::read_file_bytes(job_path);
    if (!bytes) {
      std::fprintf(stderr, "halvo_overlay: %s\n", bytes.error().debug_form().c_str());
      return usage_status;
    }
    text.assign(bytes->begin(), bytes->end());
  }
  const auto job = halvo::turn_search::parse_job(text);
  if (!job) {
    std::fprintf(stderr, "halvo_overlay: %s: %s\n", job_path.c_str(), job.error().c_str());
    return usage_status;
  }
  auto last_report = std::chrono::steady_clock::now();
  const auto emit = [](const std::string& line) {
    return std::printf("%s\n", line.c_str()) >= 0 && std::fflush(stdout) == 0;
  };
  const auto progress = [&](std::size_t done, std::size_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (done == total || now - last_report >= progress_interval) {
      std::fprintf(stderr, "turn search: %zu of %zu %s\n", done, total,
                   total == 1 ? "entry" : "entries");
      last_report = now;
    }
  };
  if (job->entries.empty()) {
    progress(0, 0);
  }
  const auto ran = halvo::turn_search::run_job(*job, emit, progress);
  if (!ran) {
    return fail(ran.error());
  }
  return 0;
}

int main(int argc, char** argv) {
  if (const std::optional<int> status = halvo::console::answer_information_request(
          argc, argv, {usage_line, help_text}, version_text)) {
    return *status;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "--turn-search") {
    if (argc != 3) {
      std::fputs(usage_line, stderr);
      return usage_status;
    }
    return search_turns(argv[2]);
  }
  Arguments arguments;
  if (!parse_arguments(argc, argv, arguments)) {
    std::fputs(usage_line, stderr);
    return usage_status;
  }
  return arguments.record.empty() ? draw_pair(arguments) : draw_record(arguments);
}
