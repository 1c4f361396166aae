#pragma once

// Reading a run record (docs/record.md) back: its entry lines, as record_lines.hpp reads them.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "record/record_lines.hpp"

namespace halvo::record {

// The entry lines of a record, in the record's order. The first line must be a `run` line of
// version 1; a last line without a line feed was not written completely and is left out; lines of
// other kinds are skipped. The error names the line ("line 3: ...").
[[nodiscard]] tl::expected<std::vector<EntryLine>, std::string> read_entry_lines(
    std::span<const std::uint8_t> bytes);

// For each output file, the last entry line naming it (the file that stays), in the byte order
// of the output names.
[[nodiscard]] std::vector<EntryLine> last_writer_of_each_output(
    const std::vector<EntryLine>& lines);

// The entries whose last line wrote no output, one per stem (of several such entries with one
// stem, the last in the record), in the byte order of the stems.
[[nodiscard]] std::vector<EntryLine> last_entries_without_output(
    const std::vector<EntryLine>& lines);

}  // namespace halvo::record
