#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace halvo::failure {

// What went wrong. Each kind renders its own debug form (see Error::debug_form).
enum class ErrorKind {
  io,                  // a file or stream could not be opened, read or written; carries errno
  unsupported_format,  // the extension names no decodable format (format names it, if recognised)
  decoding,            // the content does not decode as the extension's format
  memory_limit,        // the decoded pixels would exceed the decoding limit
  listing,             // a folder named by a file-name pattern could not be listed; carries errno
  encoding,            // an image could not be encoded for writing
  size_limit,          // a decoded image is at or beyond the tool's size limit on a side
};

// One error type for the whole tool. Functions return it as a value; only main turns it into
// the stop of the run.
struct Error {
  ErrorKind kind = ErrorKind::io;
  std::string subject;  // what the error concerns: a path, or "standard output"
  std::string format;   // the image format concerned ("PNG", "AVIF"), empty when none
  int os_error = 0;     // errno, 0 when the error did not come from the operating system
  std::string detail;   // the library's or the tool's reason, empty when os_error says it all

  // The form printed in diagnostics and error lines: the kind, the subject in debug form, then
  // the system's code and message or the library's reason, e.g.
  //   listing error: "fix_data": ELOOP (40): Too many levels of symbolic links
  // The format and the reason may hold a file's bytes or a library's message: they are shown
  // escaped (text::escaped_text), and a reason longer than longest_shown_detail bytes is cut
  // there and marked with "...", so the line is valid UTF-8 without control characters and of
  // bounded length whatever the file holds.
  [[nodiscard]] std::string debug_form() const;
};

// The longest reason shown in full, in bytes.
inline constexpr std::size_t longest_shown_detail = 256;
// The longest field of a file quoted in a reason (a header line, a name), in bytes.
inline constexpr std::size_t longest_quoted_field = 64;

// A field of a file for a reason (a header line, a name): cut to longest_quoted_field bytes (at
// a character boundary) and then marked with "..."; quoted_field puts it in double quotes.
// Escaping is left to Error::debug_form.
[[nodiscard]] std::string field_text(std::string_view field);
[[nodiscard]] std::string quoted_field(std::string_view field);

template <class T>
using Result = tl::expected<T, Error>;

[[nodiscard]] Error io_error(std::string subject, int os_error);
[[nodiscard]] Error io_error(std::string subject, std::string detail);
[[nodiscard]] Error listing_error(std::string folder, int os_error);
[[nodiscard]] Error unsupported_format_error(std::string format);
[[nodiscard]] Error decoding_error(std::string format, std::string detail);
[[nodiscard]] Error memory_limit_error(std::string format, std::string detail);
[[nodiscard]] Error encoding_error(std::string format, std::string detail);
[[nodiscard]] Error size_limit_error(std::string path);

// "ENOENT (2): No such file or directory"
[[nodiscard]] std::string describe_os_error(int os_error);

}  // namespace halvo::failure
