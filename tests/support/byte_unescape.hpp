#pragma once

// The bytes back from the record's byte escape (docs/record.md), by the rule a reader follows:
// \xNN is the byte NN, every other character its own bytes. Nothing for a backslash that is not
// followed by x and two lowercase hex digits.
#include <optional>
#include <string>

namespace halvo::testing {

inline std::optional<std::string> byte_unescape(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes.push_back(text[i]);
      continue;
    }
    if (i + 3 >= text.size() || text[i + 1] != 'x') {
      return std::nullopt;
    }
    const std::string digits = text.substr(i + 2, 2);
    if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(std::stoi(digits, nullptr, 16)));
    i += 3;
  }
  return bytes;
}

}  // namespace halvo::testing
