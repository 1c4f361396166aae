#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "failure/error.hpp"

namespace halvo::failure {

// A location as the stop diagnostic names it: "src/main:LINE:COLUMN". Each is a fixed code of the
// tool's output contract (listed in the README), one per stop site.
struct StopSite {
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  friend bool operator==(const StopSite&, const StopSite&) = default;
};

// Every place where the run can stop, in one table.
namespace stop_sites {
inline constexpr StopSite fix_pattern{414, 39};   // "./fix_data/*" rejected (cannot happen)
inline constexpr StopSite fix_read{14, 37};       // reference image unreadable
inline constexpr StopSite fix_size{19, 48};       // reference image 5000 pixels or more
inline constexpr StopSite ihc_pattern{101, 37};   // "./ihc_data/*" rejected (cannot happen)
inline constexpr StopSite ihc_stem{106, 50};      // entry path without a last component
inline constexpr StopSite ihc_read{110, 54};      // image to be aligned unreadable
inline constexpr StopSite ihc_size{115, 62};      // image to be aligned 5000 pixels or more
inline constexpr StopSite output_write{400, 55};  // aligned image could not be written
// Printing to standard output failed (closed pipe, full disk, ...), one site per kind of line.
inline constexpr StopSite print_fix_listing_error{411, 17};
inline constexpr StopSite print_threshold{24, 5};
inline constexpr StopSite print_ihc_listing_error{103, 21};
inline constexpr StopSite print_path{105, 13};
inline constexpr StopSite print_score{392, 9};
inline constexpr StopSite print_completed{424, 5};
// The run record (HALVO_RECORD) could not be created or written: a site of no step of the run.
inline constexpr StopSite record_write{0, 0};
}  // namespace stop_sites

// The message texts the diagnostic can carry.
inline constexpr std::string_view failed_operation_text =
    "an operation expected to succeed returned an error";
inline constexpr std::string_view missing_value_text = "an expected value was absent";
inline constexpr std::string_view size_limit_text =
    "The pipeline supports the image which width and height are less than 5000 pixels!";
inline constexpr std::string_view failed_print_text = "failed printing to stdout";
inline constexpr std::string_view failed_record_text = "failed writing the run record";

// Why and where the run stops.
struct Stop {
  StopSite site;
  std::string message;
};

[[nodiscard]] Stop failed_operation(StopSite site, const Error& error);
[[nodiscard]] Stop own_message(StopSite site, std::string_view message);
[[nodiscard]] Stop own_message(StopSite site, std::string_view message, const Error& error);
[[nodiscard]] Stop missing_value(StopSite site);

// The site as the diagnostic names it: "src/main:LINE:COLUMN".
[[nodiscard]] std::string site_text(StopSite site);

// Exit status of a run that stopped on a failure.
inline constexpr int stop_exit_status = 101;

// The diagnostic's three lines; with_stack_trace replaces the note by `stack_trace`.
[[nodiscard]] std::string format_diagnostic(const Stop& stop, bool with_stack_trace,
                                            std::string_view stack_trace);

// True when HALVO_STACK_TRACE is set to anything but "0".
[[nodiscard]] bool stack_trace_requested();

// Writes the diagnostic to standard error and returns the stop's exit status. The one place where a
// failure becomes the end of the process.
[[nodiscard]] int report_stop(const Stop& stop);

}  // namespace halvo::failure
