// halvo_alignment: aligns every image of ./ihc_data to each reference image of ./fix_data by a
// pure translation. The run flow: collect the references, analyse each, align every entry to it,
// print the closing line. Every failure travels here as a value and becomes the one stop. With
// HALVO_RECORD naming a file, the run also tells its record (docs/record.md) what it did.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "alignment/align_entry.hpp"
#include "alignment/best_offset.hpp"
#include "console/console.hpp"
#include "failure/error.hpp"
#include "failure/stop.hpp"
#include "file_pattern/expand.hpp"
#include "geometry/landed_window.hpp"
#include "loading/entry_list.hpp"
#include "loading/file_stamp.hpp"
#include "loading/load_image.hpp"
#include "loading/pending_output.hpp"
#include "naming/entry_stem.hpp"
#include "record/run_record.hpp"
#include "reference_analysis/adaptive_threshold.hpp"
#include "result_output/aligned_window.hpp"
#include "result_output/score_line.hpp"
#include "text/debug_form.hpp"

namespace {

namespace failure = halvo::failure;
namespace stop_sites = halvo::failure::stop_sites;
namespace loading = halvo::loading;
namespace reference_analysis = halvo::reference_analysis;
namespace alignment = halvo::alignment;
namespace geometry = halvo::geometry;
namespace result_output = halvo::result_output;
namespace naming = halvo::naming;
namespace record = halvo::record;
using failure::Stop;

// Why the run stops, and what it was working on: the record's stop line names the reference and
// the entry the stop concerns.
struct RunStop {
  Stop stop;
  std::optional<std::string> reference;
  std::optional<std::string> entry;
};
using RunResult = tl::expected<void, RunStop>;

constexpr std::string_view program_name = "halvo_alignment";
constexpr std::string_view fix_folder = "fix_data";
constexpr std::string_view ihc_folder = "ihc_data";
constexpr const char* record_variable = "HALVO_RECORD";

// Durations the record states are wall time, in whole milliseconds.
using Clock = std::chrono::steady_clock;

std::int64_t milliseconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::round<std::chrono::milliseconds>(to - from).count();
}

// An input file as the record states it, from its stamp (none for a file that could not be
// examined).
std::optional<record::FileIdentity> identity_of(const std::optional<loading::FileStamp>& stamp) {
  if (!stamp) {
    return std::nullopt;
  }
  return record::FileIdentity{static_cast<std::int64_t>(stamp->size),
                              static_cast<std::int64_t>(stamp->modified.tv_sec),
                              static_cast<std::int64_t>(stamp->modified.tv_nsec)};
}

// The folder the run works in, as its bytes; none when the system cannot tell it.
std::optional<std::string> working_folder() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::current_path(error);
  if (error) {
    return std::nullopt;
  }
  return std::move(folder).native();
}

tl::unexpected<RunStop> stop_run(Stop stop, std::optional<std::string> entry = std::nullopt) {
  return tl::unexpected(RunStop{std::move(stop), std::nullopt, std::move(entry)});
}

// Prints one line of standard output, counted for the record's next line.
RunResult print_at(failure::StopSite site, std::string_view line, record::RunRecord& record) {
  if (auto printed = halvo::console::print_line(line); !printed) {
    return stop_run(failure::own_message(site, failure::failed_print_text, printed.error()));
  }
  record.count_console_line();
  return {};
}

Stop record_stop(const failure::Error& error) {
  return failure::own_message(stop_sites::record_write, failure::failed_record_text, error);
}

// A line told to the record; a record that cannot take it stops the run.
RunResult recorded(failure::Result<void> written) {
  if (!written) {
    return stop_run(record_stop(written.error()));
  }
  return {};
}

// A load fails at one of two sites: the image could not be read, or it exceeds the size limit.
Stop load_stop(const failure::Error& error, failure::StopSite read_site,
               failure::StopSite size_site) {
  if (error.kind == failure::ErrorKind::size_limit) {
    return failure::own_message(size_site, failure::size_limit_text);
  }
  return failure::failed_operation(read_site, error);
}

// What the analysis of one reference image hands to the alignment, read only.
struct Reference {
  std::string path;
  loading::FixImage image;
  std::uint8_t adaptive_threshold = 0;
  float dark_ratio = 0.0F;
};

// Tells the record the names a listing of `folder` passed over; nothing is printed for them.
RunResult record_passed_over(std::string_view folder, const std::vector<std::string>& names,
                             record::RunRecord& record) {
  for (const std::string& name : names) {
    if (auto told = recorded(record.passed_over({std::string(folder), name})); !told) {
      return told;
    }
  }
  return {};
}

// Expands "./fix_data/*" completely before any image is opened; error items are printed and
// skipped.
tl::expected<std::vector<std::string>, RunStop> collect_fix_paths(record::RunRecord& record) {
  std::vector<std::string> fix_paths;
  halvo::file_pattern::FolderListing listing = halvo::file_pattern::list_folder(fix_folder);
  if (auto told = record_passed_over(fix_folder, listing.passed_over, record); !told) {
    return tl::unexpected(told.error());
  }
  for (auto& item : listing.items) {
    if (!item) {
      const std::string line = item.error().debug_form();
      if (auto printed = print_at(stop_sites::print_fix_listing_error, line, record); !printed) {
        return tl::unexpected(printed.error());
      }
      if (auto told = recorded(record.listing_error({std::string(fix_folder), line, 0})); !told) {
        return tl::unexpected(told.error());
      }
      continue;
    }
    fix_paths.push_back(std::move(*item));
  }
  return fix_paths;
}

// Loads and analyses one reference, prints its threshold line and tells the record.
tl::expected<Reference, RunStop> take_reference(const std::string& fix_path,
                                                record::RunRecord& record) {
  const Clock::time_point started = Clock::now();
  const std::optional<loading::FileStamp> stamp = loading::file_stamp(fix_path);
  auto fix_image = loading::load_fix_image(fix_path);
  if (!fix_image) {
    return stop_run(load_stop(fix_image.error(), stop_sites::fix_read, stop_sites::fix_size));
  }
  const reference_analysis::ReferenceAnalysis analysis =
      reference_analysis::analyse_reference(fix_image->luma, fix_image->width, fix_image->height);
  if (auto printed =
          print_at(stop_sites::print_threshold,
                   "adaptive threshold = " + std::to_string(analysis.adaptive_threshold), record);
      !printed) {
    return tl::unexpected(printed.error());
  }
  if (auto told = recorded(record.reference(
          {fix_path, fix_image->width, fix_image->height, analysis.adaptive_threshold,
           analysis.dark_ratio,
           alignment::match_mode_for(analysis.dark_ratio) == alignment::MatchMode::dark,
           identity_of(stamp), milliseconds_between(started, Clock::now()), 0}));
      !told) {
    return tl::unexpected(told.error());
  }
  return Reference{fix_path, std::move(*fix_image), analysis.adaptive_threshold,
                   analysis.dark_ratio};
}

// A line an entry prints, held until the output of the entry before it is on disk.
struct HeldLine {
  failure::StopSite site;
  std::string text;
};

// What one entry's output is cut from, handed to the thread that writes it.
struct OutputJob {
  loading::IhcImage image;
  std::uint32_t fix_width = 0;
  std::uint32_t fix_height = 0;
  std::uint32_t enlarge_step = 0;
  std::uint32_t row_offset = 0;
  std::uint32_t column_offset = 0;
  std::string stem;
};

// One path item of "./ihc_data/*" worked out before anything of it is printed: its lines, then
// either its stop, or the output to write, or nothing (no step found a usable offset); and its
// record line, told once its lines are printed and its output, if any, is in place.
struct EntryOutcome {
  std::vector<HeldLine> lines;
  std::optional<Stop> stop;
  std::optional<OutputJob> output;
  record::EntryLine record_line;
  // Whether the entry's file was read, and what it was just before.
  bool file_read = false;
  std::optional<loading::FileStamp> stamp;
};

// Cuts the output out of the image, releases the image, writes the output.
failure::Result<void> write_output(OutputJob& job) {
  const std::vector<std::uint8_t> aligned_rgb = result_output::crop_aligned_window(
      job.image.rgb, job.image.width, job.image.height, job.fix_width, job.fix_height,
      job.enlarge_step, job.row_offset, job.column_offset);
  std::vector<std::uint8_t>().swap(job.image.rgb);
  return result_output::write_aligned_image(job.stem, job.fix_width, job.fix_height, aligned_rgb);
}

// The lines and the record line of an aligned entry, and its output if a step was accepted.
void take_alignment(const alignment::EntryAlignment& alignment, loading::IhcImage& ihc_image,
                    std::uint32_t fix_width, std::uint32_t fix_height, const std::string& ihc_stem,
                    EntryOutcome& outcome) {
  for (const alignment::StepOutcome& step : alignment.steps) {
    outcome.lines.push_back(
        {stop_sites::print_score, result_output::score_line(step.best, fix_width, fix_height)});
    outcome.record_line.steps.push_back(
        {step.best.row_offset, step.best.column_offset, step.best.best_score,
         result_output::format_final_score(
             result_output::final_score(step.best.best_score, fix_width, fix_height)),
         step.on_border});
  }
  if (!alignment.accepted_step) {
    return;
  }
  const geometry::LandedWindow& window = *alignment.landed;
  outcome.record_line.accepted_step = alignment.accepted_step;
  outcome.record_line.placement =
      record::Placement{window.row_shift, window.col_shift, window.row_begin,
                        window.row_end,   window.col_begin, window.col_end};
  outcome.record_line.output = naming::output_name(ihc_stem);
  const alignment::OffsetSearchResult& best = alignment.accepted().best;
  outcome.output =
      OutputJob{std::move(ihc_image), fix_width,          fix_height, *alignment.accepted_step,
                best.row_offset,      best.column_offset, ihc_stem};
}

// One path item of "./ihc_data/*": path line, stem, load, alignment, with nothing printed or
// written. `load` gives the entry's image.
template <class Load>
EntryOutcome work_out_entry(alignment::ReferenceCorrelator& correlator, const std::string& fix_path,
                            const std::string& ihc_path, Load&& load) {
  EntryOutcome outcome;
  outcome.record_line.reference = fix_path;
  outcome.record_line.path = ihc_path;
  outcome.lines.push_back({stop_sites::print_path, halvo::text::debug_form(ihc_path)});
  // The stem is taken before the file is opened.
  const std::optional<std::string> ihc_stem = naming::take_ihc_stem(ihc_path);
  if (!ihc_stem) {
    outcome.stop = failure::missing_value(stop_sites::ihc_stem);
    return outcome;
  }
  outcome.record_line.stem = *ihc_stem;
  outcome.file_read = true;
  outcome.stamp = loading::file_stamp(ihc_path);
  outcome.record_line.file = identity_of(outcome.stamp);
  auto ihc_image = load();
  if (!ihc_image) {
    outcome.stop = load_stop(ihc_image.error(), stop_sites::ihc_read, stop_sites::ihc_size);
    return outcome;
  }
  outcome.record_line.width = ihc_image->width;
  outcome.record_line.height = ihc_image->height;
  const alignment::EntryAlignment alignment = alignment::align_entry(
      correlator, std::move(ihc_image->luma), ihc_image->width, ihc_image->height);
  take_alignment(alignment, *ihc_image, correlator.fix_width(), correlator.fix_height(), *ihc_stem,
                 outcome);
  return outcome;
}

// An entry whose output is being written: its record line, when the run took it up, and when its
// output was in place (set by the thread that writes it, read once the write is waited for).
struct PendingEntry {
  record::EntryLine line;
  Clock::time_point started;
  std::shared_ptr<Clock::time_point> finished;
};

// The entry loop over "./ihc_data/*" against one reference. Error items are printed and skipped.
//
// An entry's output is written on a second thread while the next entry is searched, and then the
// entry after it is decoded, yet the run shows what a run that does one thing after the other
// shows: an entry's lines are held until the output before it is in place, a failed write stops
// the run before them, and an entry whose file changed while that output was written (a link to
// it) is worked out again once it is in place. The decoding waits for the write, because the
// search's transforms already take both cores and the two sets of image buffers side by side
// would only raise the peak memory.
RunResult align_entries(Reference& reference, loading::EntryList& entries,
                        record::RunRecord& record) {
  // The reference side of the search is prepared once and serves every entry. It holds the
  // reference's mask, so the gray plane is released.
  alignment::ReferenceCorrelator correlator(reference.image.luma, reference.image.width,
                                            reference.image.height, reference.adaptive_threshold,
                                            reference.dark_ratio);
  std::vector<std::uint8_t>().swap(reference.image.luma);
  // The reference's transform is made while the first image to be aligned is still decoding.
  if (entries.has_path()) {
    correlator.prepare_first_step();
  }
  std::optional<loading::PendingOutput<PendingEntry>> pending;
  // The entry line of an output is told once the output is in place; the entry took until then.
  const auto finish_pending = [&pending, &record]() -> RunResult {
    if (!pending) {
      return {};
    }
    const failure::Result<void> written = pending->wait();
    const PendingEntry& note = pending->note();
    record::EntryLine line = note.line;
    line.milliseconds = milliseconds_between(note.started, *note.finished);
    pending.reset();
    if (!written) {
      return stop_run(failure::failed_operation(stop_sites::output_write, written.error()),
                      line.path);
    }
    return recorded(record.entry(line));
  };
  for (std::size_t index = 0; index < entries.items().size(); ++index) {
    const auto& item = entries.items()[index];
    if (!item) {
      if (auto written = finish_pending(); !written) {
        return written;
      }
      const std::string line = item.error().debug_form();
      if (auto printed = print_at(stop_sites::print_ihc_listing_error, line, record); !printed) {
        return printed;
      }
      if (auto told = recorded(record.listing_error({std::string(ihc_folder), line, 0})); !told) {
        return told;
      }
      continue;
    }
    const Clock::time_point started = Clock::now();
    EntryOutcome outcome =
        work_out_entry(correlator, reference.path, *item, [&entries, &pending, index] {
          return entries.load(index, pending ? pending->waiter() : std::function<void()>{});
        });
    if (pending) {
      if (auto written = finish_pending(); !written) {
        return written;
      }
      if (outcome.file_read && outcome.stamp != loading::file_stamp(*item)) {
        outcome = EntryOutcome{};  // its image and arrays are released before the second time
        outcome = work_out_entry(correlator, reference.path, *item,
                                 [&item] { return loading::load_ihc_image(*item); });
      }
    }
    for (const HeldLine& line : outcome.lines) {
      if (auto printed = print_at(line.site, line.text, record); !printed) {
        return printed;
      }
    }
    if (outcome.stop) {
      return stop_run(std::move(*outcome.stop), *item);
    }
    if (outcome.output) {
      auto job = std::make_shared<OutputJob>(std::move(*outcome.output));
      auto finished = std::make_shared<Clock::time_point>();
      pending.emplace(
          [job, finished] {
            failure::Result<void> written = write_output(*job);
            *finished = Clock::now();
            return written;
          },
          PendingEntry{std::move(outcome.record_line), started, finished});
      continue;
    }
    outcome.record_line.milliseconds = milliseconds_between(started, Clock::now());
    if (auto told = recorded(record.entry(outcome.record_line)); !told) {
      return told;
    }
  }
  return finish_pending();
}

// The run from `started` on.
RunResult run(record::RunRecord& record, Clock::time_point started) {
  const auto fix_paths = collect_fix_paths(record);
  if (!fix_paths) {
    return tl::unexpected(fix_paths.error());
  }
  for (const std::string& fix_path : *fix_paths) {
    // "./ihc_data/*" is expanded anew for every reference. It is expanded before the reference is
    // read, which writes nothing, so that the first image to be aligned is decoded alongside the
    // reference; nothing of the entries is printed before the reference's threshold line.
    halvo::file_pattern::FolderListing listing = halvo::file_pattern::list_folder(ihc_folder);
    loading::EntryList entries(std::move(listing.items));
    if (auto told = record_passed_over(ihc_folder, listing.passed_over, record); !told) {
      told.error().reference = fix_path;
      return told;
    }
    auto reference = take_reference(fix_path, record);
    RunResult aligned = reference ? align_entries(*reference, entries, record)
                                  : RunResult(tl::unexpected(reference.error()));
    if (!aligned) {
      aligned.error().reference = fix_path;
      return aligned;
    }
  }
  if (auto printed = print_at(stop_sites::print_completed, "Alignment completed!", record);
      !printed) {
    return printed;
  }
  return recorded(record.completed(milliseconds_between(started, Clock::now())));
}

// The run with its record, when `record_path` names one: the file is made before anything is
// read, and a stop is told to it before the diagnostic is written. A record that cannot be
// written has no stop line: the diagnostic alone says so.
int run_recorded(const std::string& record_path) {
  const Clock::time_point started = Clock::now();
  record::RunRecord record;
  if (!record_path.empty()) {
    auto created = record::RunRecord::create(
        record_path, {record::record_version, std::string(program_name), HALVO_VERSION,
                      loading::size_limit, std::string(naming::output_suffix), working_folder()});
    if (!created) {
      return failure::report_stop(record_stop(created.error()));
    }
    record = std::move(*created);
  }
  const RunResult result = run(record, started);
  if (result) {
    return 0;
  }
  const RunStop& stop = result.error();
  if (stop.stop.site != stop_sites::record_write) {
    // The run stops either way: a record that fails to take its stop line ends without it.
    static_cast<void>(record.stop(
        {failure::site_text(stop.stop.site), stop.stop.message, stop.reference, stop.entry, 0}));
  }
  return failure::report_stop(stop.stop);
}

constexpr const char* usage_text =
    "usage: halvo_alignment\n"
    "\n"
    "Aligns every image of ./ihc_data to each reference image of ./fix_data by a pure\n"
    "translation and writes each aligned image as <stem>_new.png in the current folder.\n"
    "Run it in a study's folder; it takes no arguments (any argument but a sole --help or\n"
    "--version is ignored). Exit status 0 when every image was processed, 101 on a stop.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";

constexpr const char* version_text = "halvo_alignment " HALVO_VERSION "\n";

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status =
          halvo::console::answer_information_request(argc, argv, {usage_text}, version_text)) {
    return *status;
  }
  halvo::console::ignore_broken_pipe();
  const char* record_path = std::getenv(record_variable);
  return run_recorded(record_path != nullptr ? record_path : "");
}
