/*
 * Parses a run's record into entry lines and picks from them the ones worth showing. Reading stops
 * at the first bad line, naming its number; the two selections then work on the parsed list, where
 * a later position means a later line.
 */
#include "record/read_record.hpp"

#include <map>
#include <string_view>

namespace halvo::record {

tl::expected<std::vector<EntryLine>, std::string> read_entry_lines(
    std::span<const std::uint8_t> bytes) {
  std::vector<EntryLine> entries;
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
    // Copies the number, so it has to be made after the increment above.
    const auto fail = [number](const std::string& reason) {
      return tl::unexpected("line " + std::to_string(number) + ": " + reason);
    };
    auto line = read_line(line_text);
    if (!line) {
      return fail(line.error());
    }
    if (number == 1) {
      if (!line->run) {
        return fail("not a run record (the first line is not a `run` line with a `version`)");
      }
      if (line->run->version != record_version) {
        return fail("record version " + std::to_string(line->run->version) +
                    ", this program reads version " + std::to_string(record_version));
      }
      continue;
    }
    // Lines of other kinds carry no entry and are skipped; an entry that is present but malformed
    // ends the reading.
    if (line->entry) {
      if (!*line->entry) {
        return fail(line->entry->error());
      }
      entries.push_back(std::move(**line->entry));
    }
  }
  // Also reached when the only line lacks its line break.
  if (number == 0) {
    return tl::unexpected(std::string("line 1: the record is empty"));
  }
  return entries;
}

// With A (stem s) written, then A without output, then B (stem s) without output, only B is
// returned. An entry whose last line has an output is left out, even if earlier ones had none.
std::vector<EntryLine> last_entries_without_output(const std::vector<EntryLine>& lines) {
  // The last line of each entry, then the last of those without an output for each stem.
  std::map<std::string, std::size_t> last_line;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    last_line[lines[i].path] = i;
  }
  std::map<std::string, std::size_t> last_of_stem;
  for (const auto& [path, at] : last_line) {
    if (lines[at].output) {
      continue;
    }
    const auto [known, added] = last_of_stem.emplace(lines[at].stem, at);
    // The loop runs in path order, not line order, so positions must be compared.
    if (!added && known->second < at) {
      known->second = at;
    }
  }
  std::vector<EntryLine> chosen;
  chosen.reserve(last_of_stem.size());
  for (const auto& [stem, at] : last_of_stem) {
    chosen.push_back(lines[at]);
  }
  return chosen;
}

// Later lines replace earlier ones under the same output name, and the map returns them sorted by
// that name. The pointers refer into `lines`; the result holds copies.
std::vector<EntryLine> last_writer_of_each_output(const std::vector<EntryLine>& lines) {
  std::map<std::string, const EntryLine*> last;
  for (const EntryLine& entry : lines) {
    if (entry.output) {
      last[*entry.output] = &entry;
    }
  }
  std::vector<EntryLine> chosen;
  chosen.reserve(last.size());
  for (const auto& [name, entry] : last) {
    chosen.push_back(*entry);
  }
  return chosen;
}

}  // namespace halvo::record
