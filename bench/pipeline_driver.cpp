// The measuring side of bench/run. The script times the real binary from outside (wall time,
// peak resident memory); this driver times what the binary cannot report without changing its
// output, each in a fresh process so that every figure starts from the same state:
//
//   halvo_bench_driver phases FIX IHC OUT_STEM
//       The run of one pair through the same library calls as the binary, timed in three parts:
//       decode (read_image and the conversions), search (reference analysis, the reference's
//       correlator, alignment::align_entry: the fit into the frame and the enlarge steps up to the
//       first usable offset) and encode (crop, PNG encoding and the file replacement).
//   halvo_bench_driver floor FIX IHC OUT_PATH
//       The I/O floor of the same pair: both files read and decoded with libspng into 8-bit RGB
//       with nothing else done to them, then one image of the same size encoded and written with
//       the PNG writer the binary uses (same deflate library and settings, same filters).
//   halvo_bench_driver study-floor FIX OUT_DIR IHC...
//       The I/O floor of a study: the reference decoded once, then every entry in turn decoded
//       and one image of its size encoded and written to OUT_DIR (as the binary names its
//       outputs), in sequence, on one thread.
//   halvo_bench_driver direct FIX IHC LAST_STEP SECONDS
//       The direct scan (search_best_offset's pixel-by-pixel count) of enlarge steps 1 to
//       LAST_STEP, timed on a bounded sample of offsets per step spread over the whole range and
//       extrapolated to every offset of every step; the output says so.
//
// Every line printed is "name=value" so the script can read it; times are in seconds.
#include <spng.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "alignment/align_entry.hpp"
#include "alignment/best_offset.hpp"
#include "alignment/fit_to_frame.hpp"
#include "geometry/enlarge_steps.hpp"
#include "image_io/image_reader.hpp"
#include "image_io/png_writer.hpp"
#include "loading/load_image.hpp"
#include "naming/entry_stem.hpp"
#include "oracles/canvas.hpp"
#include "oracles/direct_search.hpp"
#include "reference_analysis/adaptive_threshold.hpp"
#include "result_output/aligned_window.hpp"

namespace {

namespace alignment = halvo::alignment;
namespace geometry = halvo::geometry;
namespace loading = halvo::loading;
namespace oracles = halvo::oracles;
namespace reference_analysis = halvo::reference_analysis;
namespace result_output = halvo::result_output;
namespace image_io = halvo::image_io;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "halvo_bench_driver: %s\n", what.c_str());
  std::exit(1);
}

struct Reference {
  loading::FixImage image;
  std::uint8_t threshold = 0;
  float dark_ratio = 0.0F;
};

Reference analyse(loading::FixImage image) {
  const reference_analysis::ReferenceAnalysis analysis =
      reference_analysis::analyse_reference(image.luma, image.width, image.height);
  return {std::move(image), analysis.adaptive_threshold, analysis.dark_ratio};
}

loading::FixImage load_fix(const std::string& path) {
  auto image = loading::load_fix_image(path);
  if (!image) {
    fail("cannot load " + path);
  }
  return std::move(*image);
}

loading::IhcImage load_ihc(const std::string& path) {
  auto image = loading::load_ihc_image(path);
  if (!image) {
    fail("cannot load " + path);
  }
  return std::move(*image);
}

int phases(const std::string& fix_path, const std::string& ihc_path, const std::string& stem) {
  const Clock::time_point start = Clock::now();
  loading::FixImage fix_image = load_fix(fix_path);
  loading::IhcImage ihc = load_ihc(ihc_path);
  const double decode = seconds_since(start);

  const Clock::time_point search_start = Clock::now();
  const Reference reference = analyse(std::move(fix_image));
  const std::uint32_t width = reference.image.width;
  const std::uint32_t height = reference.image.height;
  alignment::ReferenceCorrelator correlator(reference.image.luma, width, height,
                                            reference.threshold, reference.dark_ratio);
  const alignment::EntryAlignment alignment =
      alignment::align_entry(correlator, std::move(ihc.luma), ihc.width, ihc.height);
  const auto steps = static_cast<std::uint32_t>(alignment.steps.size());
  const bool found = alignment.accepted_step.has_value();
  const double search = seconds_since(search_start);

  const Clock::time_point encode_start = Clock::now();
  if (found) {
    const alignment::OffsetSearchResult& usable = alignment.accepted().best;
    const std::vector<std::uint8_t> aligned =
        result_output::crop_aligned_window(ihc.rgb, ihc.width, ihc.height, width, height, steps,
                                           usable.row_offset, usable.column_offset);
    if (!result_output::write_aligned_image(stem, width, height, aligned)) {
      fail("cannot write the output for " + stem);
    }
  }
  const double encode = seconds_since(encode_start);
  std::printf("decode=%.6f\nsearch=%.6f\nencode=%.6f\nsteps=%u\nwritten=%d\n", decode, search,
              encode, steps, found ? 1 : 0);
  return 0;
}

// An 8-bit RGB image straight from libspng.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::unique_ptr<std::uint8_t[]> pixels;  // uninitialised until decoded into
  std::size_t size = 0;
};

RgbImage decode_rgb_png(const std::string& path) {
  auto bytes = image_io::read_file_bytes(path);
  if (!bytes) {
    fail("cannot read " + path);
  }
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  spng_ihdr header{};
  RgbImage image;
  if (!ctx || spng_set_png_buffer(ctx.get(), bytes->data(), bytes->size()) != 0 ||
      spng_get_ihdr(ctx.get(), &header) != 0 || header.color_type != SPNG_COLOR_TYPE_TRUECOLOR ||
      header.bit_depth != 8 || spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &image.size) != 0) {
    fail("cannot decode " + path);
  }
  image.width = header.width;
  image.height = header.height;
  image.pixels.reset(new std::uint8_t[image.size]);
  // 8-bit RGB as stored: libspng's fastest path, the one the tool's reader takes.
  if (spng_decode_image(ctx.get(), image.pixels.get(), image.size, SPNG_FMT_PNG, 0) != 0) {
    fail("cannot decode " + path);
  }
  return image;
}

int floor(const std::string& fix_path, const std::string& ihc_path, const std::string& out_path) {
  const Clock::time_point start = Clock::now();
  const RgbImage fix = decode_rgb_png(fix_path);
  const RgbImage ihc = decode_rgb_png(ihc_path);
  const double decode = seconds_since(start);
  const Clock::time_point encode_start = Clock::now();
  if (!image_io::write_rgb_png(out_path, ihc.width, ihc.height, {ihc.pixels.get(), ihc.size})) {
    fail("cannot write " + out_path);
  }
  const double encode = seconds_since(encode_start);
  std::printf("decode=%.6f\nencode=%.6f\nfloor=%.6f\nwidth=%u\nheight=%u\n", decode, encode,
              decode + encode, fix.width, fix.height);
  return 0;
}

int study_floor(const std::string& fix_path, const std::string& out_dir,
                const std::vector<std::string>& ihc_paths) {
  const Clock::time_point start = Clock::now();
  double decode = 0.0;
  double encode = 0.0;
  {
    const RgbImage fix = decode_rgb_png(fix_path);
    decode += seconds_since(start);
    for (const std::string& ihc_path : ihc_paths) {
      const Clock::time_point decode_start = Clock::now();
      const RgbImage ihc = decode_rgb_png(ihc_path);
      decode += seconds_since(decode_start);
      const Clock::time_point encode_start = Clock::now();
      const std::string stem = std::filesystem::path(ihc_path).stem().string();
      const std::string out_path = out_dir + "/" + halvo::naming::output_name(stem);
      if (!image_io::write_rgb_png(out_path, ihc.width, ihc.height, {ihc.pixels.get(), ihc.size})) {
        fail("cannot write " + out_path);
      }
      encode += seconds_since(encode_start);
    }
  }
  std::printf("decode=%.6f\nencode=%.6f\nfloor=%.6f\nentries=%zu\n", decode, encode,
              seconds_since(start), ihc_paths.size());
  return 0;
}

int direct(const std::string& fix_path, const std::string& ihc_path, std::uint32_t last_step,
           double budget_seconds) {
  const Reference reference = analyse(load_fix(fix_path));
  const std::uint32_t width = reference.image.width;
  const std::uint32_t height = reference.image.height;
  loading::IhcImage ihc = load_ihc(ihc_path);
  const std::vector<std::uint8_t> fitted =
      alignment::fit_to_frame(ihc.luma, ihc.width, ihc.height, width, height);
  const alignment::MatchMode mode = alignment::match_mode_for(reference.dark_ratio);
  std::mt19937 random(12345);
  double total = 0.0;
  std::uint64_t sampled = 0;
  std::uint64_t offsets = 0;
  const double budget_per_step = budget_seconds / last_step;
  for (std::uint32_t k = geometry::first_enlarge_step; k <= last_step; ++k) {
    const geometry::StepGeometry step = geometry::step_geometry(width, height, k);
    const std::vector<std::uint8_t> canvas = oracles::build_luma_canvas(fitted, width, height, k);
    std::uniform_int_distribution<std::uint32_t> offset(0, step.offset_span - 1);
    // Offsets drawn over the whole range: inside and outside the image's reach cost differently,
    // since the reference byte is read only where the canvas byte passes.
    double spent = 0.0;
    std::uint32_t count = 0;
    std::uint64_t checksum = 0;
    while (count < 3 || (spent < budget_per_step && count < 400)) {
      const std::uint32_t row_offset = offset(random);
      const std::uint32_t column_offset = offset(random);
      const Clock::time_point one = Clock::now();
      checksum +=
          oracles::count_matches(canvas, step.canvas_width, row_offset, column_offset,
                                 reference.image.luma, width, height, reference.threshold, mode);
      spent += seconds_since(one);
      ++count;
    }
    const std::uint64_t step_offsets = std::uint64_t{step.offset_span} * step.offset_span;
    total += spent / count * static_cast<double>(step_offsets);
    sampled += count;
    offsets += step_offsets;
    if (checksum == UINT64_MAX) {
      std::printf("checksum=%llu\n", static_cast<unsigned long long>(checksum));
    }
  }
  std::printf("direct_extrapolated=%.3f\nsampled_offsets=%llu\ntotal_offsets=%llu\n", total,
              static_cast<unsigned long long>(sampled), static_cast<unsigned long long>(offsets));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "phases") {
    return phases(args[1], args[2], args[3]);
  }
  if (args.size() == 4 && args[0] == "floor") {
    return floor(args[1], args[2], args[3]);
  }
  if (args.size() >= 4 && args[0] == "study-floor") {
    return study_floor(args[1], args[2], {args.begin() + 3, args.end()});
  }
  if (args.size() == 5 && args[0] == "direct") {
    return direct(args[1], args[2], static_cast<std::uint32_t>(std::stoul(args[3])),
                  std::stod(args[4]));
  }
  std::fprintf(stderr,
               "usage: halvo_bench_driver phases FIX IHC OUT_STEM\n"
               "       halvo_bench_driver floor FIX IHC OUT_PATH\n"
               "       halvo_bench_driver study-floor FIX OUT_DIR IHC...\n"
               "       halvo_bench_driver direct FIX IHC LAST_STEP SECONDS\n");
  return 2;
}
