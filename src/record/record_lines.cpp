/*
 * Turns the record's structs into single lines of JSON and parses such lines back into the structs
 * a reader needs. Writing goes through the line_text overloads, which build an ordered object,
 * convert special values with small helpers and end in compact. Reading starts at read_line, which
 * parses the text, looks at `kind` and hands run lines to read_run and entry lines to read_entry;
 * both take their fields through read_number and read_text. The two directions share key names and
 * no mutable state, so a key renamed on one side must be renamed on the other.
 */
#include "record/record_lines.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "naming/entry_stem.hpp"
#include "text/byte_escape.hpp"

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
  // The last byte of the buffer is held back from to_chars, which writes no terminator, so that
  // the zero strtod needs has room.
  const auto written = std::to_chars(text.data(), text.data() + text.size() - 1, value);
  *written.ptr = '\0';
  // Widening 0.1F directly would print as 0.10000000149011612; going through the text "0.1" gives
  // the double that prints as 0.1.
  return std::strtod(text.data(), nullptr);
}

json optional_text(const std::optional<std::string>& text) {
  // Both arms are wrapped in json because the conditional needs one common type for a string and a
  // null.
  return text ? json(*text) : json(nullptr);
}

constexpr double milliseconds_per_second = 1000.0;

// A duration in whole milliseconds as seconds (0.183).
json seconds_value(std::int64_t milliseconds) {
  // The cast comes before the division so that the fraction of a second is kept.
  return static_cast<double>(milliseconds) / milliseconds_per_second;
}

// The input file's size and modification time on a reference or entry line; null for a file that
// could not be examined.
void set_file(json& object, const std::optional<FileIdentity>& file) {
  // Assigning a new key to an ordered object appends it, so the place of this call in a line_text
  // decides where `size` and `modified` stand in the line.
  object["size"] = file ? json(file->size) : json(nullptr);
  object["modified"] =
      file ? json(utc_timestamp(file->modified_seconds, file->modified_nanoseconds)) : json(nullptr);
}

// One line: the object in its compact form. Text that is not valid UTF-8 (a file name's bytes)
// has no JSON form; its invalid bytes become U+FFFD.
std::string compact(const json& object) {
  // The indent of -1 keeps the object on one line, and line feeds inside strings are escaped, so a
  // record line can't be split by its content. The default error handler would throw on invalid
  // UTF-8 instead of replacing it.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Reads a whole-number field into `value`. A missing key, a fraction or a string gives false and
// leaves `value` as it was, so callers can keep a default by ignoring the result.
template <class Number>
bool read_number(const json& object, const char* key, Number& value) {
  const auto field = object.find(key);
  if (field == object.end() || !field->is_number_integer()) {
    return false;
  }
  // The parser stores non-negative whole numbers as unsigned and negative ones as signed. An
  // unsigned target therefore refuses -1 by its stored type, and refuses a number above its
  // maximum, such as 4294967296 for 32 bits, rather than wrapping it to 0.
  if constexpr (std::is_unsigned_v<Number>) {
    if (!field->is_number_unsigned() ||
        field->get<std::uint64_t>() > std::numeric_limits<Number>::max()) {
      return false;
    }
  } else if (field->is_number_unsigned() &&
             field->get<std::uint64_t>() >
                 static_cast<std::uint64_t>(std::numeric_limits<Number>::max())) {
    // A signed target takes a number above its range as its maximum: 9223372036854775808 becomes
    // 9223372036854775807. A huge `version` thus stays a large number and can't wrap to a negative
    // or small one.
    value = std::numeric_limits<Number>::max();
    return true;
  }
  value = field->get<Number>();
  return true;
}

// A text field that is a non-empty string.
bool read_text(const json& object, const char* key, std::string& value) {
  const auto field = object.find(key);
  if (field == object.end() || !field->is_string() ||
      field->get_ref<const std::string&>().empty()) {
    return false;
  }
  value = field->get<std::string>();
  return true;
}

// Wraps a reason so that it converts to the expected type of either reader, read_entry or
// read_line.
tl::unexpected<std::string> malformed(const char* reason) {
  return tl::unexpected(std::string(reason));
}

// The results of the reads are ignored on purpose: a field that is absent or of the wrong type
// keeps the default of RunLine. The working folder is not read back and stays empty.
RunLine read_run(const json& line) {
  RunLine run;
  read_number(line, "version", run.version);
  read_text(line, "program", run.program);
  read_text(line, "program_version", run.program_version);
  read_number(line, "size_limit", run.size_limit);
  read_text(line, "output_suffix", run.output_suffix);
  return run;
}

// The fields of an entry line, or the reason it is malformed.
tl::expected<EntryLine, std::string> read_entry(const json& line) {
  EntryLine entry;
  const auto output = line.find("output");
  // A missing `output` and a null one both mean an entry without output; an empty string or a
  // number is malformed instead.
  const bool has_output = output != line.end() && !output->is_null();
  if (has_output) {
    std::string name;
    if (!read_text(line, "output", name)) {
      return malformed("`output` is not a file name");
    }
    entry.output = std::move(name);
  }
  if (!read_text(line, "reference", entry.reference) || !read_text(line, "path", entry.path)) {
    return malformed("`reference` or `path` is not a path");
  }
  // A record written before entry lines stated the stem: the stem as the run took it.
  if (!line.contains("stem")) {
    // When no stem can be taken from the path, the empty string stands in and the check below
    // rejects the line.
    entry.stem = naming::take_ihc_stem(entry.path).value_or("");
  } else {
    // A stem that is not a non-empty string leaves entry.stem empty, so the same check catches it
    // without testing the result here.
    read_text(line, "stem", entry.stem);
  }
  // A stem is part of a file name, so one holding a slash, such as "a/b", is refused.
  if (entry.stem.empty() || entry.stem.find('/') != std::string::npos) {
    return malformed("`stem` is not a file name's stem");
  }
  // Optional: without a usable number the count stays 0.
  read_number(line, "console_lines", entry.console_lines);
  // An entry without output is complete here. Its width, height and accepted step stay unset in
  // the struct even when the line states them.
  if (!has_output) {
    return entry;
  }
  Placement place;
  std::uint32_t accepted_step = 0;
  const auto window = line.find("window");
  // The order of the tests matters: `window` must be known to exist and to be an object before its
  // iterator is dereferenced for the four bounds. The first field that fails ends the chain and
  // makes the whole entry malformed.
  if (!read_number(line, "width", entry.width) || !read_number(line, "height", entry.height) ||
      !read_number(line, "accepted_step", accepted_step) ||
      !read_number(line, "row_shift", place.row_shift) ||
      !read_number(line, "col_shift", place.col_shift) || window == line.end() ||
      !window->is_object() || !read_number(*window, "row_begin", place.row_begin) ||
      !read_number(*window, "row_end", place.row_end) ||
      !read_number(*window, "col_begin", place.col_begin) ||
      !read_number(*window, "col_end", place.col_end)) {
    return malformed(
        "an entry with an output lacks a whole number among width, height, accepted_step, "
        "row_shift, col_shift and the window's bounds");
  }
  // The bounds are half-open, so equal ones are accepted as an empty window: rows 5 to 5 pass,
  // rows 6 to 5 do not.
  if (place.row_begin > place.row_end || place.col_begin > place.col_end) {
    return malformed("the window ends before it begins");
  }
  entry.accepted_step = accepted_step;
  entry.placement = place;
  return entry;
}

}  // namespace

// Breaks the seconds into UTC calendar fields and prints them with the nanoseconds padded to nine
// digits: 0 and 5 give "1970-01-01T00:00:00.000000005Z". The nanoseconds are printed as given,
// without carrying into the seconds.
std::string utc_timestamp(std::int64_t seconds, std::int64_t nanoseconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // gmtime_r fails when the year does not fit its field; the result is then an empty string.
  if (::gmtime_r(&time, &parts) == nullptr) {
    return {};
  }
  constexpr int first_year = 1900;
  constexpr std::size_t capacity = 64;
  std::array<char, capacity> text{};
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions. The year is widened first
  // so that adding 1900 can't overflow an int.
  const int length = std::snprintf(
      text.data(), text.size(), "%04lld-%02d-%02dT%02d:%02d:%02d.%09lldZ",
      static_cast<long long>(parts.tm_year) + first_year, parts.tm_mon + 1, parts.tm_mday,
      parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<long long>(nanoseconds));
  // snprintf returns the untruncated length, which is usable as the string's size because the text
  // fits: at most 11 characters of year, 16 up to the point, 20 of nanoseconds and the Z make 48
  // of 64.
  return length > 0 ? std::string(text.data(), static_cast<std::size_t>(length)) : std::string();
}

std::string line_text(const RunLine& line) {
  return compact({{"kind", "run"},
                  {"version", line.version},
                  {"program", line.program},
                  {"program_version", line.program_version},
                  {"size_limit", line.size_limit},
                  {"output_suffix", line.output_suffix},
                  {"working_folder", line.working_folder
                                         ? json(text::byte_escape(*line.working_folder))
                                         : json(nullptr)}});
}

// The name is escaped before it reaches compact, which would otherwise replace its invalid bytes
// by U+FFFD and could make different names look alike.
std::string line_text(const PassedOverLine& line) {
  return compact({{"kind", "passed_over"},
                  {"folder", line.folder},
                  {"name", text::byte_escape(line.name)},
                  {"reason", "not UTF-8"},
                  {"console_lines", 0}});
}

std::string line_text(const ListingErrorLine& line) {
  return compact({{"kind", "listing_error"},
                  {"folder", line.folder},
                  {"message", line.message},
                  {"console_lines", line.console_lines}});
}

// A dark ratio that is not a number, as for a reference of 0 pixels, is written as null by
// float_value.
std::string line_text(const ReferenceLine& line) {
  json object = {{"kind", "reference"},
                 {"path", line.path},
                 {"width", line.width},
                 {"height", line.height},
                 {"threshold", line.threshold},
                 {"dark_ratio", float_value(line.dark_ratio)},
                 {"mode", line.dark_mode ? "dark" : "bright"}};
  set_file(object, line.file);
  object["seconds"] = seconds_value(line.milliseconds);
  object["console_lines"] = line.console_lines;
  return compact(object);
}

std::string line_text(const EntryLine& line) {
  json steps = json::array();
  // Steps are numbered by their position in the vector, starting at 1; StepLine itself carries no
  // number.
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
  // Keys whose value depends on the outcome are set to null first. The assignments further down
  // then fill them in place, which keeps the key order the same whether or not the entry was
  // accepted.
  json object = {{"kind", "entry"},          {"reference", line.reference},
                 {"path", line.path},        {"width", line.width},
                 {"height", line.height},    {"steps", std::move(steps)},
                 {"accepted_step", nullptr}, {"reason", nullptr},
                 {"row_shift", nullptr},     {"col_shift", nullptr},
                 {"window", nullptr},        {"output", optional_text(line.output)},
                 {"stem", line.stem}};
  set_file(object, line.file);
  object["seconds"] = seconds_value(line.milliseconds);
  object["console_lines"] = line.console_lines;
  if (line.accepted_step) {
    object["accepted_step"] = *line.accepted_step;
  } else {
    // A missing accepted step is what decides the reason; with one, `reason` stays null.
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
  return compact(object);
}

std::string line_text(const StopLine& line) {
  return compact({{"kind", "stop"},
                  {"site", line.site},
                  {"message", line.message},
                  {"reference", optional_text(line.reference)},
                  {"entry", optional_text(line.entry)},
                  {"console_lines", line.console_lines}});
}

std::string line_text(const CompletedLine& line) {
  return compact({{"kind", "completed"},
                  {"references", line.references},
                  {"entries", line.entries},
                  {"outputs", line.outputs},
                  {"listing_errors", line.listing_errors},
                  {"passed_over", line.passed_over},
                  {"seconds", seconds_value(line.milliseconds)},
                  {"console_lines", line.console_lines}});
}

// Parses without exceptions: bad JSON comes back as a discarded value and becomes an error here. A
// kind other than `run` and `entry` is no error; it returns with its name alone, so the caller can
// skip it.
tl::expected<ReadLine, std::string> read_line(std::string_view text) {
  const json line = json::parse(text, nullptr, false);
  if (line.is_discarded() || !line.is_object()) {
    return malformed("not a JSON object");
  }
  const auto kind = line.find("kind");
  if (kind == line.end() || !kind->is_string()) {
    return malformed("no `kind`");
  }
  ReadLine read{kind->get<std::string>(), std::nullopt, std::nullopt};
  if (read.kind == "run") {
    const auto version = line.find("version");
    // Without a whole-number version `run` stays empty while the call still succeeds, which leaves
    // the judgement to the caller.
    if (version != line.end() && version->is_number_integer()) {
      read.run = read_run(line);
    }
  } else if (read.kind == "entry") {
    // A malformed entry does not fail read_line: the reason is stored inside read.entry, so the
    // caller has to test that second result as well.
    read.entry = read_entry(line);
  }
  return read;
}

}  // namespace halvo::record
