#pragma once

// The run record (docs/record.md): what a run read, found and wrote, one JSON object per line.
// The run flow owns one RunRecord and tells it each thing as it is done, and each line it prints
// on standard output; a record made without a file (the environment names none) takes every line
// and writes nothing.
#include <cstdint>
#include <string>
#include <utility>

#include "failure/error.hpp"
#include "record/record_lines.hpp"

namespace halvo::record {

// The record file of one run. Each line reaches the system by one write as it is told; the file
// is synced to the disk after an entry line that names an output, after the stop line and after
// the completed line. Every line told after the run line gets as its `console_lines` the lines
// counted (count_console_line) since the line before it, but a passed_over line, which states 0
// and leaves them to the next line. The completed line states how many lines of each kind the
// record took. Errors are input/output errors naming the record file.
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
                                                         const RunLine& line);

  [[nodiscard]] bool active() const { return descriptor_ >= 0; }

  // One more line printed on standard output.
  void count_console_line() { ++console_lines_; }

  [[nodiscard]] failure::Result<void> listing_error(ListingErrorLine line);
  [[nodiscard]] failure::Result<void> passed_over(const PassedOverLine& line);
  [[nodiscard]] failure::Result<void> reference(ReferenceLine line);
  [[nodiscard]] failure::Result<void> entry(EntryLine line);
  [[nodiscard]] failure::Result<void> stop(StopLine line);
  // The completed line of a run that took `milliseconds`.
  [[nodiscard]] failure::Result<void> completed(std::int64_t milliseconds);

 private:
  RunRecord(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}

  // The console lines printed since the last line told, which the next line states.
  [[nodiscard]] std::uint32_t take_console_lines() { return std::exchange(console_lines_, 0); }

  [[nodiscard]] failure::Result<void> write_line(std::string text, bool sync);

  int descriptor_ = -1;
  std::string path_;
  std::uint32_t console_lines_ = 0;
  // The lines told so far, by kind; the milliseconds and console lines are the completed line's.
  CompletedLine counts_;
};

}  // namespace halvo::record
