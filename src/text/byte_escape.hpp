#pragma once

#include <string>
#include <string_view>

namespace halvo::text {

// Bytes that need not be UTF-8 (a file name, a path) as UTF-8 text that gives them back: each
// valid UTF-8 character stays as it is, except the backslash, which becomes \x5c; each byte that
// is not part of a valid UTF-8 character becomes \x and two lowercase hex digits. Read back, every
// \xNN is the byte NN and every other character its UTF-8 bytes. UTF-8 without backslashes comes
// out unchanged.
[[nodiscard]] std::string byte_escape(std::string_view bytes);

}  // namespace halvo::text
