/*
 * Reads a job from JSON text and carries it out entry by entry. The references are loaded once
 * into one search; each entry is then loaded, scored in gray, written out turned when a turn was
 * taken, and reported as one line of JSON, all before the next entry is touched. An entry that
 * cannot be loaded still yields a line, while a failed write or a refused line ends the run with
 * an error.
 */
#include "turn_search/turn_job.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "image_io/convert.hpp"
#include "image_io/png_writer.hpp"
#include "loading/load_image.hpp"
#include "naming/entry_stem.hpp"
#include "turn_search/turn_image.hpp"

namespace halvo::turn_search {

namespace {

using nlohmann::json;

// Angles to a hundredth of a degree and scores to six decimals: what the search resolves, with
// room to spare, and stable text for files compared across runs. The quotient is the double
// nearest the decimal, which prints as that decimal.
double rounded(double value, double per_unit) { return std::round(value * per_unit) / per_unit; }

json turn_json(const Turn& turn) {
  // Adding 0.0 turns a negative zero into plain zero: -0.004 rounds to -0.0, which would otherwise
  // print with its sign.
  return {{"angle", rounded(turn.angle, 100.0) + 0.0}, {"mirror", turn.mirror}};
}

// The entry's stem as the alignment takes it from the entry's name, so that the job's caller names
// a turned entry's file as the alignment will name its output; null for a name without one.
json stem_json(const JobEntry& entry) {
  const std::optional<std::string> stem = naming::take_ihc_stem(entry.name);
  return stem ? json(*stem) : json(nullptr);
}

json scored_json(const ScoredTurn& scored) {
  json out = turn_json(scored.turn);
  out["score"] = rounded(scored.score, 1e6);
  return out;
}

std::string turned_name(std::size_t index) {
  // Six digits is a minimum width, so index 7 gives 000007.png and a longer index is not cut; even
  // a 20-digit one fits the buffer.
  char name[32];
  std::snprintf(name, sizeof name, "%06zu.png", index);
  return name;
}

}  // namespace

tl::expected<Job, std::string> parse_job(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value, tested below.
  const json document = json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return tl::unexpected(std::string("the job is not a JSON object"));
  }
  Job job;
  const auto references = document.find("references");
  const auto entries = document.find("entries");
  // Each iterator is compared with end() before it is dereferenced. Empty arrays pass.
  if (references == document.end() || !references->is_array() || entries == document.end() ||
      !entries->is_array()) {
    return tl::unexpected(std::string("the job needs \"references\" and \"entries\" arrays"));
  }
  for (const json& reference : *references) {
    if (!reference.is_string()) {
      return tl::unexpected(std::string("a reference is not a path"));
    }
    job.references.push_back(reference.get<std::string>());
  }
  for (const json& entry : *entries) {
    // The contains checks must come first, because operator[] on a const object must not be given
    // a missing key.
    if (!entry.is_object() || !entry.contains("name") || !entry.contains("path") ||
        !entry["name"].is_string() || !entry["path"].is_string()) {
      return tl::unexpected(std::string("an entry lacks its \"name\" or \"path\""));
    }
    job.entries.push_back({entry["name"].get<std::string>(), entry["path"].get<std::string>()});
  }
  const auto turned = document.find("turned");
  // A missing key and an explicit null both mean assess only. An empty string is refused, as
  // joining it with "/" would put the files at the root.
  if (turned != document.end() && !turned->is_null()) {
    if (!turned->is_string() || turned->get<std::string>().empty()) {
      return tl::unexpected(std::string("\"turned\" is neither a folder nor null"));
    }
    job.turned_folder = turned->get<std::string>();
  }
  return job;
}

std::string choice_line(const JobEntry& entry, std::uint32_t width, std::uint32_t height,
                        const TurnChoice& choice, const std::optional<std::string>& written) {
  json line = {
      {"version", job_format_version}, {"name", entry.name}, {"stem", stem_json(entry)},
      {"width", width},                {"height", height}};
  // The taken turn goes in at the top level and is the identity unless the evidence is "taken";
  // "best" below can therefore show another turn.
  line.update(turn_json(choice.taken));
  line["turned"] = written ? json(*written) : json(nullptr);
  line["best"] = scored_json(choice.best);
  line["unturned_score"] = rounded(choice.unturned_score, 1e6);
  line["margin"] = rounded(choice.margin, 1e6);
  line["evidence"] = evidence_name(choice.evidence);
  line["tissue_radius"] = rounded(choice.tissue_reach, 100.0);
  line["angle_uncertainty"] = angle_uncertainty;
  // Stays an empty array when the search ended early for want of tissue.
  json candidates = json::array();
  for (const ScoredTurn& candidate : choice.candidates) {
    candidates.push_back(scored_json(candidate));
  }
  line["candidates"] = std::move(candidates);
  // Indent -1 keeps the object on one line, without a newline at its end. Invalid UTF-8, as a file
  // name may hold, is replaced instead of throwing.
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string error_line(const JobEntry& entry, const failure::Error& error) {
  return json{{"version", job_format_version},
              {"name", entry.name},
              {"stem", stem_json(entry)},
              {"error", error.debug_form()}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

failure::Result<void> run_job(
    const Job& job, const std::function<bool(const std::string&)>& emit,
    const std::function<void(std::size_t done, std::size_t total)>& progress) {
  std::vector<GrayImage> references;
  for (const std::string& path : job.references) {
    // With no reference loaded the run still goes on, and each readable entry is reported as
    // no_tissue.
    auto loaded = loading::load_fix_image(path);
    if (loaded) {
      references.push_back({loaded->width, loaded->height, std::move(loaded->luma)});
    }
  }
  const TurnSearch search(std::move(references));
  for (std::size_t index = 0; index < job.entries.size(); ++index) {
    const JobEntry& entry = job.entries[index];
    // The entry as the tool reads it; its RGB pixels only for a turn that is written.
    const auto loaded = loading::load_checked_image(entry.path);
    std::string line;
    if (!loaded) {
      line = error_line(entry, loaded.error());
    } else {
      const TurnChoice choice =
          search.choose({loaded->width, loaded->height, image_io::convert_to_gray(*loaded)});
      std::optional<std::string> written;
      // The search has already rounded the taken angle to a hundredth, so the pixels are turned by
      // the angle the line reports.
      if (job.turned_folder && !choice.taken.is_identity()) {
        const RgbImage turned = turn_image(
            {loaded->width, loaded->height, image_io::convert_to_rgb(*loaded)}, choice.taken);
        // Set before the write, but a failed write returns at once, so no emitted line names a
        // file that was not saved.
        written = *job.turned_folder + "/" + turned_name(index);
        const auto saved =
            image_io::write_rgb_picture(*written, turned.width, turned.height, turned.rgb);
        if (!saved) {
          return tl::unexpected(saved.error());
        }
      }
      line = choice_line(entry, loaded->width, loaded->height, choice, written);
    }
    // errno is read right after the call, so an emit that returns false must leave the cause
    // there.
    if (!emit(line)) {
      return tl::unexpected(failure::io_error("standard output", errno));
    }
    // Entries with an error line count too, so the last call has done equal to total.
    progress(index + 1, job.entries.size());
  }
  return {};
}

}  // namespace halvo::turn_search
