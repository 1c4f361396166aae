/*
 * Builds error values and renders them as one diagnostic text. The factory functions fill only the
 * fields that suit their kind and leave the others empty or zero; debug_form relies on this and
 * prints just the parts that are set. Long fields and details are shortened on a UTF-8 boundary
 * and marked with dots.
 */
#include "failure/error.hpp"

#include <cstring>
#include <utility>

#include "text/debug_form.hpp"

namespace halvo::failure {

namespace {

Error make_error(ErrorKind kind, std::string subject, std::string format, int os_error,
                 std::string detail) {
  return Error{kind, std::move(subject), std::move(format), os_error, std::move(detail)};
}

std::string_view kind_phrase(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::io:
      return "input/output error";
    case ErrorKind::unsupported_format:
      return "unsupported image format";
    case ErrorKind::decoding:
      return "decoding error";
    case ErrorKind::memory_limit:
      return "memory limit exceeded";
    case ErrorKind::listing:
      return "listing error";
    case ErrorKind::encoding:
      return "encoding error";
    case ErrorKind::size_limit:
      return "image too large";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind lacks a phrase.
  return "error";
}

// The first `limit` bytes of `text`, backed off over a UTF-8 sequence the cut would split.
std::string_view cut_at(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return text;
  }
  // The text is longer than limit here, so text[end] is a valid index: the first byte left out.
  std::size_t end = limit;
  constexpr int longest_sequence = 4;
  // A UTF-8 character has at most three continuation bytes, so three steps back are enough. With
  // "aé" (61 C3 A9) and limit 2, A9 is a continuation byte and end drops to 1; C3 starts a
  // character, so the result is "a".
  for (int back = 1; back < longest_sequence && end > 0; ++back) {
    const auto byte = static_cast<unsigned char>(text[end]);
    if ((byte & 0xC0U) != 0x80U) {
      break;  // text[end] starts a character (or is no UTF-8): the cut splits nothing
    }
    --end;
  }
  return text.substr(0, end);
}

constexpr std::string_view cut_mark = "...";

}  // namespace

std::string field_text(std::string_view field) {
  const std::string_view shown = cut_at(field, longest_quoted_field);
  std::string text(shown);
  // The mark comes on top of the limit, so a shortened field is up to three bytes longer than
  // longest_quoted_field.
  if (shown.size() < field.size()) {
    text += cut_mark;
  }
  return text;
}

std::string quoted_field(std::string_view field) {
  std::string text(1, '"');
  text.append(field_text(field));
  text.push_back('"');
  return text;
}

std::string describe_os_error(int os_error) {
  // The GNU function returns null for a number it does not know. Error 2 reads "ENOENT (2): No
  // such file or directory" in the C locale.
  const char* name = strerrorname_np(os_error);
  std::string text = name != nullptr ? name : "E?";
  text += " (" + std::to_string(os_error) + "): ";
  text += std::strerror(os_error);
  return text;
}

std::string Error::debug_form() const {
  std::string text(kind_phrase(kind));
  if (!format.empty()) {
    text += " (" + text::escaped_text(format) + ")";
  }
  if (!subject.empty()) {
    text += ": " + text::debug_form(subject);
  }
  // Zero means that no system error was recorded.
  if (os_error != 0) {
    text += ": " + describe_os_error(os_error);
  }
  if (!detail.empty()) {
    // Cutting before escaping makes the limit count raw bytes and keeps an escape sequence from
    // being split.
    const std::string_view shown = cut_at(detail, longest_shown_detail);
    text += ": " + text::escaped_text(shown);
    if (shown.size() < detail.size()) {
      text += cut_mark;
    }
  }
  return text;
}

Error io_error(std::string subject, int os_error) {
  return make_error(ErrorKind::io, std::move(subject), {}, os_error, {});
}

Error io_error(std::string subject, std::string detail) {
  // With os_error 0, debug_form shows the detail in place of a system error.
  return make_error(ErrorKind::io, std::move(subject), {}, 0, std::move(detail));
}

Error listing_error(std::string folder, int os_error) {
  return make_error(ErrorKind::listing, std::move(folder), {}, os_error, {});
}

Error unsupported_format_error(std::string format) {
  return make_error(ErrorKind::unsupported_format, {}, std::move(format), 0, {});
}

Error decoding_error(std::string format, std::string detail) {
  return make_error(ErrorKind::decoding, {}, std::move(format), 0, std::move(detail));
}

Error memory_limit_error(std::string format, std::string detail) {
  return make_error(ErrorKind::memory_limit, {}, std::move(format), 0, std::move(detail));
}

Error encoding_error(std::string format, std::string detail) {
  return make_error(ErrorKind::encoding, {}, std::move(format), 0, std::move(detail));
}

Error size_limit_error(std::string path) {
  return make_error(ErrorKind::size_limit, std::move(path), {}, 0, {});
}

}  // namespace halvo::failure
