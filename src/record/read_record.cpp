#include "record/read_record.hpp"

#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "record/run_record.hpp"
#include "result_output/aligned_window.hpp"

namespace halvo::record {

namespace {

using nlohmann::json;

template <class Number>
bool read_number(const json& object, const char* key, Number& value) {
  const auto field = object.find(key);
  if (field == object.end() || !field->is_number_integer()) {
    return false;
  }
  if constexpr (std::is_unsigned_v<Number>) {
    if (!field->is_number_unsigned() ||
        field->get<std::uint64_t>() > std::numeric_limits<Number>::max()) {
      return false;
    }
  }
  value = field->get<Number>();
  return true;
}

bool read_text(const json& object, const char* key, std::string& value) {
  const auto field = object.find(key);
  if (field == object.end() || !field->is_string() ||
      field->get_ref<const std::string&>().empty()) {
    return false;
  }
  value = field->get<std::string>();
  return true;
}

// The fields of an entry line with an output, or the reason it is malformed.
tl::expected<RecordedOutput, std::string> read_entry(const json& line) {
  RecordedOutput entry;
  if (!read_text(line, "output", entry.output)) {
    return tl::unexpected(std::string("`output` is not a file name"));
  }
  if (!read_text(line, "reference", entry.reference) || !read_text(line, "path", entry.entry)) {
    return tl::unexpected(std::string("`reference` or `path` is not a path"));
  }
  const auto window = line.find("window");
  if (!read_number(line, "width", entry.width) || !read_number(line, "height", entry.height) ||
      !read_number(line, "accepted_step", entry.accepted_step) ||
      !read_number(line, "row_shift", entry.row_shift) ||
      !read_number(line, "col_shift", entry.col_shift) || window == line.end() ||
      !window->is_object() || !read_number(*window, "row_begin", entry.row_begin) ||
      !read_number(*window, "row_end", entry.row_end) ||
      !read_number(*window, "col_begin", entry.col_begin) ||
      !read_number(*window, "col_end", entry.col_end)) {
    return tl::unexpected(std::string(
        "an entry with an output lacks a whole number among width, height, accepted_step, "
        "row_shift, col_shift and the window's bounds"));
  }
  if (entry.row_begin > entry.row_end || entry.col_begin > entry.col_end) {
    return tl::unexpected(std::string("the window ends before it begins"));
  }
  return entry;
}

}  // namespace

tl::expected<RecordedEntries, std::string> read_recorded_outputs(
    std::span<const std::uint8_t> bytes) {
  RecordedEntries entries;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t number = 0;
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) {
      break;  // not written completely
    }
    ++number;
    const std::string_view line_text = text.substr(begin, end - begin);
    begin = end + 1;
    const auto fail = [number](const std::string& reason) {
      return tl::unexpected("line " + std::to_string(number) + ": " + reason);
    };
    const json line = json::parse(line_text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) {
      return fail("not a JSON object");
    }
    const auto kind = line.find("kind");
    if (kind == line.end() || !kind->is_string()) {
      return fail("no `kind`");
    }
    if (number == 1) {
      const auto version = line.find("version");
      if (*kind != "run" || version == line.end() || !version->is_number_integer()) {
        return fail("not a run record (the first line is not a `run` line with a `version`)");
      }
      if (*version != record_version) {
        return fail("record version " + version->dump() + ", this program reads version " +
                    std::to_string(record_version));
      }
      continue;
    }
    if (*kind != "entry") {
      continue;
    }
    const auto output = line.find("output");
    if (output == line.end() || output->is_null()) {
      RecordedEntry entry;
      if (!read_text(line, "reference", entry.reference) || !read_text(line, "path", entry.entry)) {
        return fail("`reference` or `path` is not a path");
      }
      entries.lines.push_back(std::move(entry));
      continue;
    }
    auto entry = read_entry(line);
    if (!entry) {
      return fail(entry.error());
    }
    entries.lines.push_back({entry->reference, entry->entry, true});
    entries.outputs.push_back(std::move(*entry));
  }
  if (number == 0) {
    return tl::unexpected(std::string("line 1: the record is empty"));
  }
  return entries;
}

std::vector<EntryWithoutOutput> last_entries_without_output(
    const std::vector<RecordedEntry>& lines) {
  // The last line of each entry, then the last of those without an output for each stem.
  std::map<std::string, std::size_t> last_line;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    last_line[lines[i].entry] = i;
  }
  std::map<std::string, std::size_t> last_of_stem;
  for (const auto& [path, at] : last_line) {
    const std::optional<std::string> stem = result_output::take_ihc_stem(path);
    if (lines[at].wrote_output || !stem) {
      continue;
    }
    const auto [known, added] = last_of_stem.emplace(*stem, at);
    if (!added && known->second < at) {
      known->second = at;
    }
  }
  std::vector<EntryWithoutOutput> chosen;
  chosen.reserve(last_of_stem.size());
  for (const auto& [stem, at] : last_of_stem) {
    chosen.push_back({lines[at], stem});
  }
  return chosen;
}

std::vector<RecordedOutput> last_writer_of_each_output(const std::vector<RecordedOutput>& outputs) {
  std::map<std::string, const RecordedOutput*> last;
  for (const RecordedOutput& entry : outputs) {
    last[entry.output] = &entry;
  }
  std::vector<RecordedOutput> chosen;
  chosen.reserve(last.size());
  for (const auto& [name, entry] : last) {
    chosen.push_back(*entry);
  }
  return chosen;
}

}  // namespace halvo::record
