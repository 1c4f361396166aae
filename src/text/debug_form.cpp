#include "text/debug_form.hpp"

#include <utf8proc.h>

#include <array>
#include <charconv>
#include <cstdint>

namespace halvo::text {

namespace {

// Emoji skin-tone modifiers share the Extend grapheme-break class but are not Grapheme_Extend
// characters: they are printable symbols and stand unescaped.
constexpr std::int32_t first_emoji_modifier = 0x1F3FB;
constexpr std::int32_t last_emoji_modifier = 0x1F3FF;

// Printable: every assigned character except controls, format characters, surrogates, private
// use and separators other than the plain space.
bool is_printable(std::int32_t code_point) {
  if (code_point == ' ') {
    return true;
  }
  switch (utf8proc_category(code_point)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

bool is_grapheme_extend(std::int32_t code_point) {
  if (code_point >= first_emoji_modifier && code_point <= last_emoji_modifier) {
    return false;
  }
  return utf8proc_get_property(code_point)->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

void append_hex(std::string& out, std::uint32_t value) {
  std::array<char, 8> digits{};
  const auto [end, error] = std::to_chars(digits.begin(), digits.end(), value, 16);
  (void)error;  // eight hex digits hold any 32-bit value
  out.append(digits.data(), end);
}

void append_escaped(std::string& out, std::int32_t code_point, std::string_view encoded) {
  switch (code_point) {
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '"':
      out += "\\\"";
      return;
    case '\'':
      out += "\\'";
      return;
    case '\0':
      out += "\\0";
      return;
    default:
      break;
  }
  if (!is_printable(code_point) || is_grapheme_extend(code_point)) {
    out += "\\u{";
    append_hex(out, static_cast<std::uint32_t>(code_point));
    out += '}';
    return;
  }
  out += encoded;
}

// Decodes one code point at the start of `bytes`; returns its length, or a negative value when
// the bytes there are not UTF-8.
std::ptrdiff_t next_code_point(std::string_view bytes, std::int32_t& code_point) {
  return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data()),
                          static_cast<utf8proc_ssize_t>(bytes.size()), &code_point);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::int32_t code_point = 0;
    const std::ptrdiff_t length = next_code_point(bytes, code_point);
    if (length <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(length));
  }
  return true;
}

namespace {

// Appends `text` escaped; the quote characters are escaped only when `escape_quotes`.
void append_text(std::string& out, std::string_view text, bool escape_quotes) {
  while (!text.empty()) {
    std::int32_t code_point = 0;
    const std::ptrdiff_t length = next_code_point(text, code_point);
    if (length <= 0) {
      out += "\\x";
      const auto byte = static_cast<unsigned char>(text.front());
      constexpr std::string_view hex_digits = "0123456789abcdef";
      out += hex_digits[byte >> 4U];
      out += hex_digits[byte & 0xFU];
      text.remove_prefix(1);
      continue;
    }
    const auto size = static_cast<std::size_t>(length);
    if (!escape_quotes && (code_point == '"' || code_point == '\'')) {
      out += static_cast<char>(code_point);
    } else {
      append_escaped(out, code_point, text.substr(0, size));
    }
    text.remove_prefix(size);
  }
}

}  // namespace

std::string debug_form(std::string_view text) {
  std::string out = "\"";
  append_text(out, text, true);
  out += '"';
  return out;
}

std::string escaped_text(std::string_view text) {
  std::string out;
  append_text(out, text, false);
  return out;
}

}  // namespace halvo::text
