#pragma once

// One run of the turn search over a shard's entries, as the study workflow asks for it: a job in
// JSON (the references in the order the tool aligns them, the entries with their files, and the
// folder for the turned entries, or none to assess only), answered by one JSON line per entry.
//
//   {"references": ["fix_data/a.png", ...],
//    "entries": [{"name": "a.tif", "path": "ihc_data/a.tif"}, ...],
//    "turned": "turned" | null}
//
// Each line: {"version", "name", "stem" (the name's stem as the alignment takes it), "width",
// "height", "angle", "mirror" (the turn taken), "turned" (the file written, or null), "best"
// {"angle", "mirror", "score"}, "unturned_score", "margin", "evidence", "tissue_radius",
// "angle_uncertainty", "candidates" [{"angle", "mirror", "score"}]}; an entry that cannot be
// read: {"version", "name", "stem", "error"}. A turned entry is written as TURNED/NNNNNN.png,
// NNNNNN its index in the job.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure/error.hpp"
#include "turn_search/turn_search.hpp"

namespace halvo::turn_search {

inline constexpr int job_format_version = 1;

struct JobEntry {
  std::string name;
  std::string path;
};

struct Job {
  std::vector<std::string> references;
  std::vector<JobEntry> entries;
  std::optional<std::string> turned_folder;  // none: assess only, write nothing
};

// The job, or what is wrong with it.
[[nodiscard]] tl::expected<Job, std::string> parse_job(std::string_view text);

// The line of an entry the search chose for (`written`: the turned file, when one was written).
[[nodiscard]] std::string choice_line(const JobEntry& entry, std::uint32_t width,
                                      std::uint32_t height, const TurnChoice& choice,
                                      const std::optional<std::string>& written);
[[nodiscard]] std::string error_line(const JobEntry& entry, const failure::Error& error);

// Runs the job: `emit` gets each entry's line in order (false from it stops the run with an
// output error), `progress` the entries done after each. Fails when a turned entry cannot be
// written; an entry or reference that cannot be read is no failure (a reference is then left out
// of the scores, an entry gets its error line).
[[nodiscard]] failure::Result<void> run_job(
    const Job& job, const std::function<bool(const std::string&)>& emit,
    const std::function<void(std::size_t done, std::size_t total)>& progress);

}  // namespace halvo::turn_search
