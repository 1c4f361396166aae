/*
 * Turns a failure into the text printed on standard error and the status for the process to end
 * with. The builder functions render an Error into the message at once, so a Stop carries only a
 * site and finished text. report_stop asks the environment whether a trace is wanted, formats the
 * diagnostic and writes it straight to the descriptor.
 */
#include "failure/stop.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "handles/release.hpp"

namespace halvo::failure {

namespace {

constexpr std::string_view stack_trace_variable = "HALVO_STACK_TRACE";
constexpr int max_stack_frames = 64;

std::string capture_stack_trace() {
  std::array<void*, max_stack_frames> frames{};
  const int count = backtrace(frames.data(), max_stack_frames);
  std::string text = "stack backtrace:\n";
  // backtrace_symbols allocates the pointers and their strings as one block, so a single free
  // releases both. It returns null on failure, and each frame then prints as "?".
  const std::unique_ptr<char*, handles::Release<std::free>> symbols(
      backtrace_symbols(frames.data(), count));
  for (int i = 0; i < count; ++i) {
    text += "  " + std::to_string(i) + ": ";
    text += symbols ? symbols.get()[i] : "?";
    text += '\n';
  }
  return text;
}

// Writes everything, retrying short writes; errors on standard error have nowhere to go.
void write_all_to_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // A result of 0 ends the loop too, since retrying without progress might never finish.
    if (written <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

Stop failed_operation(StopSite site, const Error& error) {
  return Stop{site, std::string(failed_operation_text) + ": " + error.debug_form()};
}

Stop own_message(StopSite site, std::string_view message) {
  return Stop{site, std::string(message)};
}

Stop own_message(StopSite site, std::string_view message, const Error& error) {
  return Stop{site, std::string(message) + ": " + error.debug_form()};
}

Stop missing_value(StopSite site) { return Stop{site, std::string(missing_value_text)}; }

std::string site_text(StopSite site) {
  return "src/main:" + std::to_string(site.line) + ":" + std::to_string(site.column);
}

std::string format_diagnostic(const Stop& stop, bool with_stack_trace,
                              std::string_view stack_trace) {
  std::string text = "thread 'main' stopped at " + site_text(stop.site) + ":\n";
  text += stop.message + "\n";
  if (with_stack_trace) {
    text += stack_trace;
  } else {
    text += "note: run with " + std::string(stack_trace_variable) + "=1 to print a stack trace\n";
  }
  return text;
}

bool stack_trace_requested() {
  const char* value = std::getenv(std::string(stack_trace_variable).c_str());
  // Only the exact text "0" or an unset variable turns the trace off; "00" still requests it.
  return value != nullptr && std::string_view(value) != "0";
}

int report_stop(const Stop& stop) {
  const bool with_trace = stack_trace_requested();
  // The trace is a temporary string that lives until this statement ends, so the view of it stays
  // valid throughout format_diagnostic.
  write_all_to_stderr(format_diagnostic(stop, with_trace, with_trace ? capture_stack_trace() : ""));
  return stop_exit_status;
}

}  // namespace halvo::failure
