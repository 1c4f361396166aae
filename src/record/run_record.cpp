/*
 * Appends the lines of one run to a file and keeps the tallies that its last line reports. A
 * record comes from create, which opens the file and writes the run line first; the later calls
 * stamp their line with the pending console count, update the tallies and pass the text to
 * write_line. A descriptor of -1 marks a record without a file, for which the same calls succeed
 * and still count.
 */
#include "record/run_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "handles/sync.hpp"

namespace halvo::record {

// The source is left with descriptor -1 and zero counts, so one object closes the file and the
// moved-from one is inactive.
RunRecord::RunRecord(RunRecord&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      path_(std::move(other.path_)),
      console_lines_(std::exchange(other.console_lines_, 0)),
      counts_(std::exchange(other.counts_, {})) {}

RunRecord& RunRecord::operator=(RunRecord&& other) noexcept {
  // Without this test a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
    descriptor_ = std::exchange(other.descriptor_, -1);
    path_ = std::move(other.path_);
    console_lines_ = std::exchange(other.console_lines_, 0);
    counts_ = std::exchange(other.counts_, {});
  }
  return *this;
}

RunRecord::~RunRecord() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

failure::Result<RunRecord> RunRecord::create(const std::string& path, const RunLine& line) {
  constexpr mode_t file_mode = 0666;
  int descriptor = -1;
  do {
    // O_CLOEXEC keeps the descriptor from programs the process executes, and the mode is narrowed
    // by the process's umask. A signal during the open leads to another try.
    descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file_mode);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    return tl::unexpected(failure::io_error(path, errno));
  }
  // The descriptor gets its owner before anything else can fail, so the early return below closes
  // it.
  RunRecord record(descriptor, path);
  if (auto written = record.write_line(line_text(line), false); !written) {
    return tl::unexpected(written.error());
  }
  return record;
}

// Overwrites whatever console count the caller put in the line. The tallies move before the write,
// so a line whose write fails is counted too.
failure::Result<void> RunRecord::listing_error(ListingErrorLine line) {
  line.console_lines = take_console_lines();
  ++counts_.listing_errors;
  return write_line(line_text(line), false);
}

failure::Result<void> RunRecord::passed_over(const PassedOverLine& line) {
  ++counts_.passed_over;
  return write_line(line_text(line), false);
}

failure::Result<void> RunRecord::reference(ReferenceLine line) {
  line.console_lines = take_console_lines();
  ++counts_.references;
  return write_line(line_text(line), false);
}

failure::Result<void> RunRecord::entry(EntryLine line) {
  line.console_lines = take_console_lines();
  ++counts_.entries;
  // Outputs are a subset of entries: three entries, one of them without output, give 3 and 2.
  if (line.output) {
    ++counts_.outputs;
  }
  return write_line(line_text(line), line.output.has_value());
}

failure::Result<void> RunRecord::stop(StopLine line) {
  line.console_lines = take_console_lines();
  return write_line(line_text(line), true);
}

failure::Result<void> RunRecord::completed(std::int64_t milliseconds) {
  // Works on a copy, so the time and the console count do not end up in the running tallies.
  CompletedLine line = counts_;
  line.milliseconds = milliseconds;
  line.console_lines = take_console_lines();
  return write_line(line_text(line), true);
}

failure::Result<void> RunRecord::write_line(std::string text, bool sync) {
  if (descriptor_ < 0) {
    return {};
  }
  text.push_back('\n');
  // One write takes the whole line; the loop only finishes what a signal or a full disk cut short.
  std::string_view rest(text);
  while (!rest.empty()) {
    const ssize_t written = ::write(descriptor_, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // A write of 0 bytes sets no errno and would repeat forever, so it is reported as EIO.
    if (written <= 0) {
      return tl::unexpected(failure::io_error(path_, written < 0 ? errno : EIO));
    }
    // If 60 of 100 bytes were taken, the next round writes the remaining 40.
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (sync) {
    if (const int error = handles::sync_descriptor(descriptor_); error != 0) {
      return tl::unexpected(failure::io_error(path_, error));
    }
  }
  return {};
}

}  // namespace halvo::record
