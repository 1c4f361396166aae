#pragma once

// The names a run gives: an entry's stem and its output's name. The record states both for every
// entry, and the turn search names its entries by the same rule, so the rule lives here once.
#include <optional>
#include <string>
#include <string_view>

namespace halvo::naming {

// What the stem is followed by in the output's name.
inline constexpr std::string_view output_suffix = "_new.png";

// The stem of the path's last component: the name up to its last dot, or the whole name when it
// has no dot or its only dot is its first character ("scan.01.png" → "scan.01", ".hidden" →
// ".hidden"). Empty when the path has no last component to take a stem from (it ends in a slash,
// "." or "..").
[[nodiscard]] std::optional<std::string> take_ihc_stem(std::string_view ihc_path);

// The output file's name: the stem followed by "_new.png", in the working directory.
[[nodiscard]] std::string output_name(std::string_view ihc_stem);

}  // namespace halvo::naming
