#include "text/byte_escape.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "support/byte_unescape.hpp"
#include "text/debug_form.hpp"

namespace halvo::text {
namespace {

using testing::byte_unescape;

TEST(ByteEscape, KeepsUtf8AndEscapesEveryOtherByte) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"ihc_data/a.png", "ihc_data/a.png"},
      {"/data/\u00e9t\u00e9 \u6f22\U0001F600", "/data/\u00e9t\u00e9 \u6f22\U0001F600"},
      {"tab\tline\nquote\"", "tab\tline\nquote\""},  // JSON escapes these, the name keeps them
      {"back\\slash", "back\\x5cslash"},
      {"scan\xff.png", "scan\\xff.png"},
      {"cut\xc3", "cut\\xc3"},                        // a sequence cut short
      {"\xc3\xa9\xc3", "\u00e9\\xc3"},                // a whole character, then a cut one
      {"over\xc0\xaf", "over\\xc0\\xaf"},             // overlong slash
      {"sur\xed\xa0\x80", "sur\\xed\\xa0\\x80"},      // a surrogate
      {"\\x41", "\\x5cx41"},                          // text that looks like an escape
      {"", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.expected);
    EXPECT_EQ(byte_escape(test.bytes), test.expected);
    EXPECT_EQ(byte_unescape(byte_escape(test.bytes)), test.bytes);
  }
}

TEST(ByteEscape, AnyBytesComeBackFromTheirEscape) {
  std::mt19937 generator(20261218);
  std::uniform_int_distribution<int> length(0, 24);
  // Bytes drawn mostly from the ones that make or break UTF-8 sequences.
  const std::string alphabet = "a\\x\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80\xff\xc0\x80\xed";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    for (int i = length(generator); i > 0; --i) {
      bytes.push_back(alphabet[pick(generator)]);
    }
    const std::string escaped = byte_escape(bytes);
    EXPECT_TRUE(is_valid_utf8(escaped)) << escaped;
    EXPECT_EQ(byte_unescape(escaped), bytes) << escaped;
  }
}

}  // namespace
}  // namespace halvo::text
