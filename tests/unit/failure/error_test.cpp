/*
 * Pins the exact text of errors and of the stop diagnostic that carries them, so a change of
 * wording, escaping or cutting shows up as a failed comparison. Errors are built by the factory
 * functions, given a subject where the factory takes none, and rendered by debug_form. The last
 * test wraps such an error in a stop together with a site, and format_diagnostic puts the location
 * before the message and a note or stack trace after it.
 */
#include "failure/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "failure/stop.hpp"

namespace halvo::failure {
namespace {

// The error is taken by value, so a factory's temporary can be changed and handed back. The
// format, decoding and memory limit factories take no subject, unlike listing_error and io_error.
Error with_subject(Error error, std::string subject) {
  error.subject = std::move(subject);
  return error;
}

TEST(ErrorDebugForm, NamesKindSubjectAndReason) {
  struct Case {
    Error error;
    std::string expected;
  };
  // The errno numbers and their messages are those of Linux with glibc; ELOOP is not 40 on every
  // platform. An empty format drops the parentheses, and the tab in the last subject is expected
  // as a backslash and a t, since the expected text is a raw string.
  const Case cases[] = {
      {listing_error("fix_data", ELOOP),
       R"(listing error: "fix_data": ELOOP (40): Too many levels of symbolic links)"},
      {io_error("fix_data/a.png", ENOENT),
       R"(input/output error: "fix_data/a.png": ENOENT (2): No such file or directory)"},
      {io_error("ihc_data/p", "not a regular file: named pipe"),
       R"(input/output error: "ihc_data/p": not a regular file: named pipe)"},
      {with_subject(unsupported_format_error(""), "fix_data/notes.txt"),
       R"(unsupported image format: "fix_data/notes.txt")"},
      {with_subject(unsupported_format_error("AVIF"), "fix_data/a.avif"),
       R"(unsupported image format (AVIF): "fix_data/a.avif")"},
      {with_subject(decoding_error("JPEG", "Not a JPEG file"), "fix_data/a.jpg"),
       R"(decoding error (JPEG): "fix_data/a.jpg": Not a JPEG file)"},
      {with_subject(memory_limit_error("PNG", "too big"), "x\ty.png"),
       R"(memory limit exceeded (PNG): "x\ty.png": too big)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.expected);
    EXPECT_EQ(test.error.debug_form(), test.expected);
  }
}

// A library's message or a file's bytes in the reason (or the format) are escaped: no control
// character and nothing but UTF-8 reaches the diagnostic, and a long reason is cut.
TEST(ErrorDebugForm, EscapesAndCutsWhatComesFromOutside) {
  struct Case {
    const char* name;
    Error error;
    std::string expected;
  };
  const std::string prefix = R"(decoding error (TIFF): "a.tif": )";
  // Doubling the backslash keeps a literal one distinct from an escape such as that for byte 0xFF.
  // In the split case 255 letters and a two-byte é make 257 bytes; a cut at 256 would halve the é,
  // so only the 255 letters stay. The last error has no subject, and its quotes and colon vanish
  // with it.
  const Case cases[] = {
      {"escape sequence", with_subject(decoding_error("TIFF", "bad \x1b[2J tag"), "a.tif"),
       prefix + R"(bad \u{1b}[2J tag)"},
      {"bell, form feed, line feed, tab",
       with_subject(decoding_error("TIFF", "a\a b\f c\n d\t e"), "a.tif"),
       prefix + R"(a\u{7} b\u{c} c\n d\t e)"},
      {"lone 0xFF and a backslash; quotes kept",
       with_subject(decoding_error("TIFF", "name \"x\xff\\y\""), "a.tif"),
       prefix + R"(name "x\xff\\y")"},
      {"printable Unicode kept", with_subject(decoding_error("TIFF", "Größe µm"), "a.tif"),
       prefix + "Größe µm"},
      {"long reason cut at 256 bytes", with_subject(decoding_error("TIFF", std::string(300, 'r')), "a.tif"),
       prefix + std::string(256, 'r') + "..."},
      {"cut backs off a split character",
       with_subject(decoding_error("TIFF", std::string(255, 'r') + "é" + "tail"), "a.tif"),
       prefix + std::string(255, 'r') + "..."},
      {"format from outside", decoding_error("X\x1bY", "reason"), R"(decoding error (X\u{1b}Y): reason)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(test.error.debug_form(), test.expected);
  }
}

// The limit counts content bytes, not the quotes or dots: 64 pass whole, 65 are cut. With 63
// letters and the three-byte €, byte 64 falls inside the character, so the cut moves back to 63.
TEST(ErrorDebugForm, QuotedFieldsAreCutAt64Bytes) {
  EXPECT_EQ(quoted_field("P7 line"), "\"P7 line\"");
  EXPECT_EQ(quoted_field(std::string(64, 'f')), "\"" + std::string(64, 'f') + "\"");
  EXPECT_EQ(quoted_field(std::string(65, 'f')), "\"" + std::string(64, 'f') + "...\"");
  EXPECT_EQ(field_text(std::string(63, 'f') + "€"), std::string(63, 'f') + "...");
}

// The expected texts contain each site's line and column, so they must change along with the
// stop_sites constants.
TEST(StopDiagnostic, ThreeLinesWithLocationMessageAndNote) {
  const Stop stop = failed_operation(stop_sites::fix_read, io_error("fix_data/a.png", ENOENT));
  EXPECT_EQ(format_diagnostic(stop, false, ""),
            "thread 'main' stopped at src/main:14:37:\n"
            "an operation expected to succeed returned an error: input/output error: "
            "\"fix_data/a.png\": ENOENT (2): No such file or directory\n"
            "note: run with HALVO_STACK_TRACE=1 to print a stack trace\n");
  // With the flag true, the given trace replaces the note. The message of own_message appears
  // without the lead-in that a failed operation gets.
  EXPECT_EQ(format_diagnostic(own_message(stop_sites::fix_size, size_limit_text), true,
                              "stack backtrace:\n  0: main\n"),
            "thread 'main' stopped at src/main:19:48:\n"
            "The pipeline supports the image which width and height are less than 5000 pixels!\n"
            "stack backtrace:\n  0: main\n");
  EXPECT_EQ(format_diagnostic(missing_value(stop_sites::ihc_stem), false, ""),
            "thread 'main' stopped at src/main:106:50:\n"
            "an expected value was absent\n"
            "note: run with HALVO_STACK_TRACE=1 to print a stack trace\n");
}

}  // namespace
}  // namespace halvo::failure
