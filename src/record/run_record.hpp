#pragma once

// The run record (docs/record.md): what a run read, found and wrote, one JSON object per line.
// The run flow owns one RunRecord and tells it each thing as it is done; a record made without a
// file (the environment names none) takes every line and writes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure/error.hpp"

namespace halvo::record {

// The record's format version, the `run` line's `version`.
inline constexpr int record_version = 1;

// A reference image once its threshold line is printed.
struct ReferenceLine {
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t threshold = 0;
  float dark_ratio = 0.0F;
  bool dark_mode = true;  // the search counts agreeing dark pixels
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
// and no output.
struct EntryLine {
  std::string reference;
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<StepLine> steps;
  std::optional<std::uint32_t> accepted_step;
  std::optional<Placement> placement;
  std::optional<std::string> output;
};

// The stop of the run: the diagnostic's site ("src/main:L:C") and message, the reference being
// worked on and the entry the stop concerns, if any.
struct StopLine {
  std::string site;
  std::string message;
  std::optional<std::string> reference;
  std::optional<std::string> entry;
};

// The lines as text, without the line feed.
[[nodiscard]] std::string run_text(std::string_view program, std::string_view program_version);
[[nodiscard]] std::string listing_error_text(std::string_view folder, std::string_view message);
[[nodiscard]] std::string reference_text(const ReferenceLine& line);
[[nodiscard]] std::string entry_text(const EntryLine& line);
[[nodiscard]] std::string stop_text(const StopLine& line);
[[nodiscard]] std::string completed_text();

// The record file of one run. Each line reaches the system by one write as it is told; the file
// is synced to the disk after an entry line that names an output, after the stop line and after
// the completed line. Errors are input/output errors naming the record file.
class RunRecord {
 public:
  // A record that writes nothing.
  RunRecord() = default;
  RunRecord(RunRecord&& other) noexcept;
  RunRecord& operator=(RunRecord&& other) noexcept;
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;
  ~RunRecord();

  // Creates or truncates the file at `path` and writes the run line.
  [[nodiscard]] static failure::Result<RunRecord> create(const std::string& path,
                                                         std::string_view program,
                                                         std::string_view program_version);

  [[nodiscard]] bool active() const { return descriptor_ >= 0; }

  [[nodiscard]] failure::Result<void> listing_error(std::string_view folder,
                                                    std::string_view message);
  [[nodiscard]] failure::Result<void> reference(const ReferenceLine& line);
  [[nodiscard]] failure::Result<void> entry(const EntryLine& line);
  [[nodiscard]] failure::Result<void> stop(const StopLine& line);
  [[nodiscard]] failure::Result<void> completed();

 private:
  RunRecord(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}

  [[nodiscard]] failure::Result<void> write_line(std::string text, bool sync);

  int descriptor_ = -1;
  std::string path_;
};

}  // namespace halvo::record
