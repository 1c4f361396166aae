#pragma once

// The lines of a run record (docs/record.md), each kind modelled once: the run flow fills them and
// the record writes them; a reader of the record gets the same structs back. The JSON of every
// line, written and read, is in record_lines.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace halvo::record {

// The record's format version, the `run` line's `version`.
inline constexpr int record_version = 1;

// The first line: the format, the program, and the rules of the tool that others need to know
// (the size limit as loading applies it, the output name's suffix); and the folder the run works
// in, as its bytes (none when the system could not tell it), which the line shows byte-escaped.
struct RunLine {
  std::int64_t version = record_version;
  std::string program;
  std::string program_version;
  std::uint32_t size_limit = 0;
  std::string output_suffix;
  std::optional<std::string> working_folder;
};

// An error item of a listing, printed and skipped.
struct ListingErrorLine {
  std::string folder;
  std::string message;
  std::uint32_t console_lines = 0;
};

// A name a listing passed over (not valid UTF-8), as its bytes: nothing is printed for it.
struct PassedOverLine {
  std::string folder;
  std::string name;
};

// An input file as the run read it: its size in bytes and its modification time (seconds since
// the epoch and the nanoseconds within that second).
struct FileIdentity {
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
};

// A reference image once its threshold line is printed, with the file as it was read (none when
// it could not be examined) and the milliseconds from its read to its line.
struct ReferenceLine {
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t threshold = 0;
  float dark_ratio = 0.0F;
  bool dark_mode = true;  // the search counts agreeing dark pixels
  std::optional<FileIdentity> file;
  std::int64_t milliseconds = 0;
  std::uint32_t console_lines = 0;
};

// One enlarge step's best offset: row x0 and column x1 on the step's canvas, the agreeing pixels
// there, the score as the score line prints it, and whether the offset lies on the range's border.
struct StepLine {
  std::uint32_t x0 = 0;
  std::uint32_t x1 = 0;
  std::uint32_t matches = 0;
  std::string score;
  bool on_border = false;
};

// Where an entry's pixels land in its output: rows [row_begin, row_end), columns
// [col_begin, col_end), entry pixel (r, c) at output pixel (r + row_shift, c + col_shift).
struct Placement {
  std::int64_t row_shift = 0;
  std::int64_t col_shift = 0;
  std::uint32_t row_begin = 0;
  std::uint32_t row_end = 0;
  std::uint32_t col_begin = 0;
  std::uint32_t col_end = 0;
};

// One aligned entry. Without an accepted step (every offset on the border) there is no placement
// and no output; the stem is the entry's all the same. The file as it was read (none when it
// could not be examined), and the milliseconds from the run taking it up to its being done.
struct EntryLine {
  std::string reference;
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<StepLine> steps;
  std::optional<std::uint32_t> accepted_step;
  std::optional<Placement> placement;
  std::optional<std::string> output;
  std::string stem;
  std::optional<FileIdentity> file;
  std::int64_t milliseconds = 0;
  std::uint32_t console_lines = 0;
};

// The stop of the run: the diagnostic's site ("src/main:L:C") and message, the reference being
// worked on and the entry the stop concerns, if any.
struct StopLine {
  std::string site;
  std::string message;
  std::optional<std::string> reference;
  std::optional<std::string> entry;
  std::uint32_t console_lines = 0;
};

// The run printed its closing line: the lines of each kind the record holds before it, and the
// milliseconds the whole run took.
struct CompletedLine {
  std::uint64_t references = 0;
  std::uint64_t entries = 0;
  std::uint64_t outputs = 0;  // entry lines that name an output
  std::uint64_t listing_errors = 0;
  std::uint64_t passed_over = 0;
  std::int64_t milliseconds = 0;
  std::uint32_t console_lines = 0;
};

// A modification time as the record states it: ISO 8601 in UTC with nine decimals of the second,
// "2026-12-18T01:02:03.123456789Z" (text order is time order within the years 0000 to 9999).
[[nodiscard]] std::string utc_timestamp(std::int64_t seconds, std::int64_t nanoseconds);

// The lines as text, without the line feed.
[[nodiscard]] std::string line_text(const RunLine& line);
[[nodiscard]] std::string line_text(const ListingErrorLine& line);
[[nodiscard]] std::string line_text(const PassedOverLine& line);
[[nodiscard]] std::string line_text(const ReferenceLine& line);
[[nodiscard]] std::string line_text(const EntryLine& line);
[[nodiscard]] std::string line_text(const StopLine& line);
[[nodiscard]] std::string line_text(const CompletedLine& line);

// One line read back: its kind, and the fields of the kinds a reader takes back. A `run` line
// gives `run` when its `version` is a whole number (its other fields as far as present). An
// `entry` line gives `entry`: its reference, path and stem (taken from the path, as the run
// takes it, in a record written before entry lines stated it), and, when it names an output, its
// size, accepted step, placement and output (its steps are not read back); or what it lacks.
struct ReadLine {
  std::string kind;
  std::optional<RunLine> run;
  std::optional<tl::expected<EntryLine, std::string>> entry;
};

// The line's kind and fields, or what is wrong with it: not a JSON object, or no `kind`.
[[nodiscard]] tl::expected<ReadLine, std::string> read_line(std::string_view text);

}  // namespace halvo::record
