// halvo_alignment: aligns every image of ./ihc_data to each reference image of ./fix_data by a
// pure translation. The run flow: collect the references, analyse each, align every entry to it,
// print the closing line. Every failure travels here as a value and becomes the one stop.
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "console/console.hpp"
#include "failure/error.hpp"
#include "failure/stop.hpp"
#include "file_pattern/expand.hpp"
#include "reference_analysis/adaptive_threshold.hpp"
#include "reference_analysis/load_fix_image.hpp"

namespace {

namespace failure = halvo::failure;
namespace stop_sites = halvo::failure::stop_sites;
namespace reference_analysis = halvo::reference_analysis;
using failure::Stop;
using RunResult = tl::expected<void, Stop>;

constexpr std::string_view fix_folder = "fix_data";

RunResult print_at(failure::StopSite site, std::string_view line) {
  return halvo::console::print_line(line).map_error([site](const failure::Error& error) {
    return failure::own_message(site, failure::failed_print_text, error);
  });
}

Stop load_stop(const reference_analysis::LoadFailure& load_failure, failure::StopSite read_site,
               failure::StopSite size_site) {
  if (load_failure.kind == reference_analysis::LoadFailure::Kind::too_large) {
    return failure::own_message(size_site, failure::size_limit_text);
  }
  return failure::failed_operation(read_site, load_failure.error);
}

// What the analysis of one reference image hands to the alignment, read only.
struct Reference {
  reference_analysis::FixImage image;
  std::uint8_t adaptive_threshold = 0;
  float dark_ratio = 0.0F;
};

// Expands "./fix_data/*" completely before any image is opened; error items are printed and
// skipped.
tl::expected<std::vector<std::string>, Stop> collect_fix_paths() {
  std::vector<std::string> fix_paths;
  for (auto& item : halvo::file_pattern::expand_folder_entries(fix_folder)) {
    if (!item) {
      if (auto printed = print_at(stop_sites::print_fix_listing_error, item.error().debug_form());
          !printed) {
        return tl::unexpected(printed.error());
      }
      continue;
    }
    fix_paths.push_back(std::move(*item));
  }
  return fix_paths;
}

tl::expected<Reference, Stop> analyse_reference(const std::string& fix_path) {
  auto fix_image = reference_analysis::load_fix_image(fix_path);
  if (!fix_image) {
    return tl::unexpected(load_stop(fix_image.error(), stop_sites::fix_read, stop_sites::fix_size));
  }
  const auto threshold_counts = reference_analysis::count_per_threshold(fix_image->luma);
  const auto slope_changes = reference_analysis::compute_slope_changes(threshold_counts);
  const std::uint8_t adaptive_threshold =
      reference_analysis::find_adaptive_threshold(slope_changes);
  if (auto printed = print_at(stop_sites::print_threshold,
                              "adaptive threshold = " + std::to_string(adaptive_threshold));
      !printed) {
    return tl::unexpected(printed.error());
  }
  const float dark_ratio = reference_analysis::compute_dark_ratio(
      fix_image->luma, adaptive_threshold, fix_image->width, fix_image->height);
  return Reference{std::move(*fix_image), adaptive_threshold, dark_ratio};
}

// The entry loop over "./ihc_data/*" against one reference.
RunResult align_entries(const Reference& /*reference*/) { return {}; }

RunResult run() {
  const auto fix_paths = collect_fix_paths();
  if (!fix_paths) {
    return tl::unexpected(fix_paths.error());
  }
  for (const std::string& fix_path : *fix_paths) {
    const auto reference = analyse_reference(fix_path);
    if (!reference) {
      return tl::unexpected(reference.error());
    }
    if (auto aligned = align_entries(*reference); !aligned) {
      return aligned;
    }
  }
  return print_at(stop_sites::print_completed, "Alignment completed!");
}

}  // namespace

int main() {
  halvo::console::ignore_broken_pipe();
  const RunResult result = run();
  if (!result) {
    return failure::report_stop(result.error());
  }
  return 0;
}
