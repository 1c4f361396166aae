/*
 * Decodes the input from the front with utf8proc, copying each valid character through and sending
 * a backslash or an undecodable byte to the hex writer.
 */
#include "text/byte_escape.hpp"

#include <utf8proc.h>

#include <cstdint>

namespace halvo::text {

namespace {

void append_byte(std::string& out, unsigned char byte) {
  constexpr std::string_view hex_digits = "0123456789abcdef";
  out += "\\x";
  out += hex_digits[byte >> 4U];
  out += hex_digits[byte & 0xFU];
}

}  // namespace

std::string byte_escape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::int32_t code_point = 0;
    const utf8proc_ssize_t length =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data()),
                         static_cast<utf8proc_ssize_t>(bytes.size()), &code_point);
    // A failed decode consumes one byte only, so decoding resumes right after it: C3 41 gives
    // \xc3A. Escaping the backslash keeps a literal \x in the input distinct from an escape.
    if (length <= 0 || code_point == '\\') {
      append_byte(out, static_cast<unsigned char>(bytes.front()));
      bytes.remove_prefix(1);
      continue;
    }
    const auto size = static_cast<std::size_t>(length);
    out.append(bytes.substr(0, size));
    bytes.remove_prefix(size);
  }
  return out;
}

}  // namespace halvo::text
