// The record's lines written and read back by the one model of each: what a reader gets back is
// what the run told, and the text is the record's.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "record/record_lines.hpp"

namespace halvo::record {
namespace {

// The fields a reader takes back from an entry line (its steps are not read back).
void expect_read_back(const EntryLine& told) {
  // The entry is compared after a trip through text: line_text writes it, read_line parses it, and
  // the fields are then checked one by one. A failed ASSERT returns from this helper only, so the
  // calling test still goes on to its next entry.
  const std::string text = line_text(told);
  SCOPED_TRACE(text);
  const auto read = read_line(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->kind, "entry");
  ASSERT_TRUE(read->entry.has_value());
  // An entry sits in two layers: the outer one tells whether the line held an entry at all, the
  // inner one holds either the entry or the error met in reading it. Both are checked before the
  // double dereference below.
  ASSERT_TRUE(read->entry->has_value()) << read->entry->error();
  const EntryLine& back = **read->entry;
  EXPECT_EQ(back.reference, told.reference);
  EXPECT_EQ(back.path, told.path);
  EXPECT_EQ(back.stem, told.stem);
  EXPECT_EQ(back.output, told.output);
  EXPECT_EQ(back.console_lines, told.console_lines);
  EXPECT_EQ(back.accepted_step, told.accepted_step);
  // Presence has to agree first, because the block below dereferences both placements. Width and
  // height are compared only along with a placement.
  ASSERT_EQ(back.placement.has_value(), told.placement.has_value());
  if (told.placement) {
    EXPECT_EQ(back.width, told.width);
    EXPECT_EQ(back.height, told.height);
    EXPECT_EQ(back.placement->row_shift, told.placement->row_shift);
    EXPECT_EQ(back.placement->col_shift, told.placement->col_shift);
    EXPECT_EQ(back.placement->row_begin, told.placement->row_begin);
    EXPECT_EQ(back.placement->row_end, told.placement->row_end);
    EXPECT_EQ(back.placement->col_begin, told.placement->col_begin);
    EXPECT_EQ(back.placement->col_end, told.placement->col_end);
  }
}

TEST(RecordLines, AnEntryLineReadsBackAsItWasTold) {
  // An entry that landed at its second step: the first ended on the border, the second did not.
  // accepted_step counts from 1, so 2 names the second element of steps.
  EntryLine aligned;
  aligned.reference = "fix_data/he.png";
  aligned.path = "ihc_data/scan.01.v2.png";
  aligned.width = 4999;
  aligned.height = 1;
  aligned.steps = {{199, 0, 12, "0.25", true}, {91, 114, 4000, "0.5914128", false}};
  aligned.accepted_step = 2;
  aligned.placement = Placement{-4998, 3, 0, 1, 3, 4999};
  aligned.output = "scan.01.v2_new.png";
  aligned.stem = "scan.01.v2";
  aligned.console_lines = 3;
  expect_read_back(aligned);

  // Names with quotes, backslashes, control characters and non-ASCII letters; no output.
  EntryLine border;
  // JSON cannot hold quotes, backslashes and control characters as they are, so these names come
  // back equal only if writing and reading escape alike. The single step lies on the border, and
  // accepted step, placement and output stay unset, so their absence has to survive the trip too.
  border.reference = "fix_data/r\n\"1\".png";
  border.path = "ihc_data/a\tb\\c\u00e9.tif";
  border.stem = "a\tb\\c\u00e9";
  border.steps = {{0, 0, 0, "0", true}};
  border.console_lines = 2;
  expect_read_back(border);

  // A line written before entry lines stated the stem: the stem the run took from the path.
  const auto older = read_line(R"({"kind":"entry","reference":"fix_data/a.png",)"
                               R"("path":"ihc_data/scan.01.png","output":null})");
  // The line also leaves out the image size, the steps and the console line count, so reading must
  // accept an entry without them. The assertion goes through every layer before the dereference.
  ASSERT_TRUE(older.has_value() && older->entry.has_value() && older->entry->has_value());
  // Only the folder and the last extension are dropped: "ihc_data/scan.01.png" gives "scan.01",
  // inner dot kept.
  EXPECT_EQ((*older->entry)->stem, "scan.01");
}

TEST(RecordLines, TheLinesAsTheRecordHoldsThem) {
  // A working folder that is not UTF-8 and holds a backslash: byte-escaped.
  EXPECT_EQ(line_text(RunLine{1, "halvo_alignment", "0.1.0", 5000, "_new.png",
                              "/data/st\\u\xe9" "dy"}),
            R"({"kind":"run","version":1,"program":"halvo_alignment","program_version":"0.1.0",)"
            R"("size_limit":5000,"output_suffix":"_new.png",)"
            R"("working_folder":"/data/st\\x5cu\\xe9dy"})");
  // A working folder that is not known is written as null; its key stays in the line.
  EXPECT_EQ(line_text(RunLine{1, "halvo_alignment", "0.1.0", 5000, "_new.png", std::nullopt}),
            R"({"kind":"run","version":1,"program":"halvo_alignment","program_version":"0.1.0",)"
            R"("size_limit":5000,"output_suffix":"_new.png","working_folder":null})");
  EXPECT_EQ(line_text(ListingErrorLine{"ihc_data", "listing error", 1}),
            R"({"kind":"listing_error","folder":"ihc_data","message":"listing error",)"
            R"("console_lines":1})");
  // The name is escaped twice: byte_escape style turns the byte ff into the four characters \xff,
  // then JSON doubles the backslash. The reason and the zero line count are not passed in here,
  // yet the line must state them.
  EXPECT_EQ(line_text(PassedOverLine{"ihc_data", "scan\xff\xfe.png"}),
            R"({"kind":"passed_over","folder":"ihc_data","name":"scan\\xff\\xfe.png",)"
            R"("reason":"not UTF-8","console_lines":0})");
  // A file that could not be examined has neither size nor time.
  EXPECT_EQ(line_text(ReferenceLine{"fix_data/a.png", 4, 3, 212,
                                    std::numeric_limits<float>::quiet_NaN(), true, std::nullopt,
                                    1500, 1}),
            R"({"kind":"reference","path":"fix_data/a.png","width":4,"height":3,"threshold":212,)"
            R"("dark_ratio":null,"mode":"dark","size":null,"modified":null,"seconds":1.5,)"
            R"("console_lines":1})");
  // An entry whose only step ended on the border: the accepted step, shifts, window and output are
  // null, and the reason "border" takes the place of a result. The size of 5000000000 does not fit
  // in 32 bits, so a narrower type would change it. The 5 nanoseconds must be padded to
  // .000000005, and 183 milliseconds become 0.183 seconds.
  EntryLine border;
  border.reference = "fix_data/a.png";
  border.path = "ihc_data/blank.png";
  border.width = 2;
  border.height = 1;
  border.steps = {{0, 0, 2, "1", true}};
  border.stem = "blank";
  border.file = FileIdentity{5000000000, 1797555723, 5};
  border.milliseconds = 183;
  border.console_lines = 2;
  EXPECT_EQ(line_text(border),
            R"({"kind":"entry","reference":"fix_data/a.png","path":"ihc_data/blank.png","width":2,)"
            R"("height":1,"steps":[{"step":1,"x0":0,"x1":0,"matches":2,"score":"1",)"
            R"("on_border":true}],"accepted_step":null,"reason":"border","row_shift":null,)"
            R"("col_shift":null,"window":null,"output":null,"stem":"blank","size":5000000000,)"
            R"("modified":"2026-12-18T01:02:03.000000005Z","seconds":0.183,"console_lines":2})");
  // The stop names an entry but no reference, and the unset one is written as null.
  StopLine stop;
  stop.site = "src/main:110:54";
  stop.message = "the diagnostic's message";
  stop.entry = "ihc_data/b.png";
  stop.console_lines = 1;
  EXPECT_EQ(line_text(stop),
            R"({"kind":"stop","site":"src/main:110:54","message":"the diagnostic's message",)"
            R"("reference":null,"entry":"ihc_data/b.png","console_lines":1})");
  // The duration goes in as milliseconds and comes out as seconds: 61001 gives 61.001, just as
  // 1500 gives 1.5 in the reference line above, without trailing zeros.
  EXPECT_EQ(line_text(CompletedLine{1, 4, 3, 2, 5, 61001, 9}),
            R"({"kind":"completed","references":1,"entries":4,"outputs":3,"listing_errors":2,)"
            R"("passed_over":5,"seconds":61.001,"console_lines":9})");

  // A run line has a single layer to check, unlike an entry, which carries its own error.
  const auto run =
      read_line(line_text(RunLine{1, "halvo_alignment", "0.1.0", 5000, "_new.png", "/data"}));
  ASSERT_TRUE(run.has_value() && run->run.has_value());
  EXPECT_EQ(run->run->version, 1);
  EXPECT_EQ(run->run->size_limit, 5000U);
  EXPECT_EQ(run->run->output_suffix, "_new.png");
}

TEST(RecordLines, ModificationTimesAreUtcWithNineDecimals) {
  struct Case {
    std::int64_t seconds;
    std::int64_t nanoseconds;
    const char* expected;
  };
  // The nanoseconds count forward from the given second, before 1970 as well: second -1 plus
  // 500000000 ns is half a second before the epoch, hence 23:59:59.5 and not 23:59:58.5. The
  // fraction keeps nine digits even when it is zero. The last case is the final second that a
  // four-digit year can show.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00.000000000Z"},
      {1797555723, 123456789, "2026-12-18T01:02:03.123456789Z"},
      {951782400, 999999999, "2000-02-29T00:00:00.999999999Z"},  // leap day
      {-1, 500000000, "1969-12-31T23:59:59.500000000Z"},          // before the epoch
      {253402300799, 0, "9999-12-31T23:59:59.000000000Z"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(utc_timestamp(test.seconds, test.nanoseconds), test.expected);
  }
}

}  // namespace
}  // namespace halvo::record
