#include "record/run_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "handles/sync.hpp"

namespace halvo::record {

namespace {

// Keys stay in the order they are set: `kind` first, as docs/record.md shows the lines.
using json = nlohmann::ordered_json;

// The shortest decimal of any float, with an exponent where that is shorter, fits this easily.
constexpr std::size_t float_text_capacity = 64;

// The float's shortest decimal as a JSON number: the text read back as a double, which JSON then
// prints by its own shortest form, the same digits. Not a number has no JSON form: null.
json float_value(float value) {
  if (std::isnan(value)) {
    return nullptr;
  }
  std::array<char, float_text_capacity> text{};
  const auto written = std::to_chars(text.data(), text.data() + text.size() - 1, value);
  *written.ptr = '\0';
  return std::strtod(text.data(), nullptr);
}

json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// One line: the object in its compact form. Text that is not valid UTF-8 (a file name's bytes)
// has no JSON form; its invalid bytes become U+FFFD.
std::string line_text(const json& object) {
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string run_text(std::string_view program, std::string_view program_version) {
  return line_text({{"kind", "run"},
                    {"version", record_version},
                    {"program", program},
                    {"program_version", program_version}});
}

std::string listing_error_text(std::string_view folder, std::string_view message) {
  return line_text({{"kind", "listing_error"}, {"folder", folder}, {"message", message}});
}

std::string reference_text(const ReferenceLine& line) {
  return line_text({{"kind", "reference"},
                    {"path", line.path},
                    {"width", line.width},
                    {"height", line.height},
                    {"threshold", line.threshold},
                    {"dark_ratio", float_value(line.dark_ratio)},
                    {"mode", line.dark_mode ? "dark" : "bright"}});
}

std::string entry_text(const EntryLine& line) {
  json steps = json::array();
  std::uint32_t step_number = 0;
  for (const StepLine& step : line.steps) {
    ++step_number;
    steps.push_back({{"step", step_number},
                     {"x0", step.x0},
                     {"x1", step.x1},
                     {"matches", step.matches},
                     {"score", step.score},
                     {"on_border", step.on_border}});
  }
  json object = {{"kind", "entry"},          {"reference", line.reference},
                 {"path", line.path},        {"width", line.width},
                 {"height", line.height},    {"steps", std::move(steps)},
                 {"accepted_step", nullptr}, {"reason", nullptr},
                 {"row_shift", nullptr},     {"col_shift", nullptr},
                 {"window", nullptr},        {"output", optional_text(line.output)}};
  if (line.accepted_step) {
    object["accepted_step"] = *line.accepted_step;
  } else {
    object["reason"] = "border";
  }
  if (line.placement) {
    const Placement& place = *line.placement;
    object["row_shift"] = place.row_shift;
    object["col_shift"] = place.col_shift;
    object["window"] = {{"row_begin", place.row_begin},
                        {"row_end", place.row_end},
                        {"col_begin", place.col_begin},
                        {"col_end", place.col_end}};
  }
  return line_text(object);
}

std::string stop_text(const StopLine& line) {
  return line_text({{"kind", "stop"},
                    {"site", line.site},
                    {"message", line.message},
                    {"reference", optional_text(line.reference)},
                    {"entry", optional_text(line.entry)}});
}

std::string completed_text() { return line_text({{"kind", "completed"}}); }

RunRecord::RunRecord(RunRecord&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), path_(std::move(other.path_)) {}

RunRecord& RunRecord::operator=(RunRecord&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
    descriptor_ = std::exchange(other.descriptor_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

RunRecord::~RunRecord() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

failure::Result<RunRecord> RunRecord::create(const std::string& path, std::string_view program,
                                             std::string_view program_version) {
  constexpr mode_t file_mode = 0666;
  int descriptor = -1;
  do {
    descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file_mode);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    return tl::unexpected(failure::io_error(path, errno));
  }
  RunRecord record(descriptor, path);
  if (auto written = record.write_line(run_text(program, program_version), false); !written) {
    return tl::unexpected(written.error());
  }
  return record;
}

failure::Result<void> RunRecord::listing_error(std::string_view folder, std::string_view message) {
  return write_line(listing_error_text(folder, message), false);
}

failure::Result<void> RunRecord::reference(const ReferenceLine& line) {
  return write_line(reference_text(line), false);
}

failure::Result<void> RunRecord::entry(const EntryLine& line) {
  return write_line(entry_text(line), line.output.has_value());
}

failure::Result<void> RunRecord::stop(const StopLine& line) {
  return write_line(stop_text(line), true);
}

failure::Result<void> RunRecord::completed() { return write_line(completed_text(), true); }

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
    if (written <= 0) {
      return tl::unexpected(failure::io_error(path_, written < 0 ? errno : EIO));
    }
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
