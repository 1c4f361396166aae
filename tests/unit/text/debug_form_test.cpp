#include "text/debug_form.hpp"

#include <gtest/gtest.h>

namespace halvo::text {
namespace {

TEST(DebugForm, EscapesAsPathLinesShowThem) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The expected text includes the surrounding quotes. The string with a zero byte needs its
  // length of 5, or it would end at "nul".
  const Case cases[] = {
      {"ihc_data/a.png", R"("ihc_data/a.png")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {R"(back\slash "quoted" 'single')", R"("back\\slash \"quoted\" \'single\'")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"bell\x07 del\x7f", R"("bell\u{7} del\u{7f}")"},
      {"a\u0301.png", R"("a\u{301}.png")"},              // combining acute accent
      {"\u00e9t\u00e9 \u6f22\u5b57", "\"\u00e9t\u00e9 \u6f22\u5b57\""},  // printable stays
      {"nbsp\u00a0zwsp\u200b", R"("nbsp\u{a0}zwsp\u{200b}")"},
      {"line\u2028sep", R"("line\u{2028}sep")"},
      {"thumb\U0001F44D\U0001F3FD", "\"thumb\U0001F44D\U0001F3FD\""},  // skin tone stays
      {"private\U000F0000", R"("private\u{f0000}")"},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.expected);
    EXPECT_EQ(debug_form(test.text), test.expected);
  }
}

TEST(Utf8Validity, RefusesMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("plain.png"));
  EXPECT_TRUE(is_valid_utf8("\u00e9\U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));          // truncated
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  // These four bytes are well formed but would decode to 110000 in hexadecimal, one past the last
  // code point.
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace halvo::text
