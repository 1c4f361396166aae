#pragma once

#include <string>
#include <string_view>

namespace halvo::text {

// True when `bytes` is valid UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The debug form of a text, as path lines and error messages show it: enclosed in double quotes;
// tab, carriage return, line feed, backslash, both quotes and NUL as \t \r \n \\ \" \' \0;
// characters that are not printable, or that extend a grapheme (combining marks), as \u{hex};
// everything else unchanged. Bytes that are not UTF-8 are shown as \x hex pairs.
[[nodiscard]] std::string debug_form(std::string_view text);

// A text that comes from outside (a file's bytes, a library's message) made safe to print inside
// a message: escaped as in the debug form, but without the enclosing quotes and with both quote
// characters left as they are, since the message around it uses them as delimiters. Text of
// printable characters without backslashes comes out unchanged; the result is valid UTF-8 without
// control characters.
[[nodiscard]] std::string escaped_text(std::string_view text);

}  // namespace halvo::text
