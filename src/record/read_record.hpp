#pragma once

// Reading a run record (docs/record.md) back: the entry lines that name an output.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace halvo::record {

// An entry line that names an output: what was aligned to what, at which step, and where the
// entry's pixels landed in the output (entry pixel (r, c) at output pixel (r + row_shift,
// c + col_shift), within rows [row_begin, row_end) and columns [col_begin, col_end)).
struct RecordedOutput {
  std::string reference;
  std::string entry;
  std::string output;
  std::uint32_t width = 0;   // the entry's
  std::uint32_t height = 0;  // the entry's
  std::uint32_t accepted_step = 0;
  std::int64_t row_shift = 0;
  std::int64_t col_shift = 0;
  std::uint32_t row_begin = 0;
  std::uint32_t row_end = 0;
  std::uint32_t col_begin = 0;
  std::uint32_t col_end = 0;
};

// Any entry line: the entry, the reference it was aligned to, and whether it wrote an output.
struct RecordedEntry {
  std::string reference;
  std::string entry;
  bool wrote_output = false;
};

// What a record says about its entries, each in the record's order.
struct RecordedEntries {
  std::vector<RecordedOutput> outputs;  // the entry lines with an output
  std::vector<RecordedEntry> lines;     // every entry line
};

// The entry lines of a record. The first line must be a `run` line of version 1; a last line
// without a line feed was not written completely and is left out; lines of other kinds are
// skipped. The error names the line ("line 3: ...").
[[nodiscard]] tl::expected<RecordedEntries, std::string> read_recorded_outputs(
    std::span<const std::uint8_t> bytes);

// For each output file, the last entry line naming it (the file that stays), in the byte order
// of the output names.
[[nodiscard]] std::vector<RecordedOutput> last_writer_of_each_output(
    const std::vector<RecordedOutput>& outputs);

// The entries whose last line wrote no output, one per stem (the stem the entry's output would
// have; of several such entries with one stem, the last in the record), in the byte order of the
// stems, with their stems.
struct EntryWithoutOutput {
  RecordedEntry recorded;
  std::string stem;
};
[[nodiscard]] std::vector<EntryWithoutOutput> last_entries_without_output(
    const std::vector<RecordedEntry>& lines);

}  // namespace halvo::record
