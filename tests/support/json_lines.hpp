#pragma once

// The JSON objects of a text of one object a line, as the programs print them.
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvo::testing {

inline std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

}  // namespace halvo::testing
