/*
 * Runs the folder expander against real entries in a temporary folder and compares the paths it
 * returns, as strings, with fixed lists. The fixture makes that folder the working folder for the
 * length of a test, which is why the expected paths are relative. Names that are not UTF-8 have to
 * show up in the separate passed-over list, and a failed listing as an error item.
 */
#include "file_pattern/expand.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/tool_run.hpp"

namespace halvo::file_pattern {
namespace {

namespace fs = std::filesystem;
using halvo::testing::TempDir;
using halvo::testing::write_file;

std::vector<std::string> paths_of(const std::vector<PatternItem>& items) {
  std::vector<std::string> paths;
  for (const PatternItem& item : items) {
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
    // the check below then keeps an error item from being dereferenced.
    EXPECT_TRUE(item.has_value());
    if (item) {
      paths.push_back(*item);
    }
  }
  return paths;
}

// The expander works relative to the working folder, as the tool does.
class ExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // Runs before `dir_` is destroyed, so the process has already left the folder by then.
  void TearDown() override { fs::current_path(previous_); }

  TempDir dir_;
  fs::path previous_;
};

TEST_F(ExpandTest, ListsEveryEntryInByteOrderWithDotFiles) {
  for (const char* name : {"b.png", "a.png", "B.png", ".hidden", "a", "a.png.bak", "~x"}) {
    write_file(fs::path("ihc_data") / name, "x");
  }
  fs::create_directories("ihc_data/sub/deeper");
  write_file("ihc_data/sub/deeper/not_listed.png", "x");
  // Not UTF-8: passed over, and named apart in byte order.
  write_file(fs::path("ihc_data") / "bad\xff.png", "x");
  write_file(fs::path("ihc_data") / "\xc3(.png", "x");
  write_file(fs::path("ihc_data") / "a\xc0\xaf", "x");

  // Plain byte values decide the order: '.' (0x2E), 'B' (0x42), 'a' (0x61), '~' (0x7E). `sub` is
  // listed as an entry, but nothing below it is.
  const std::vector<std::string> expected{"ihc_data/.hidden",   "ihc_data/B.png", "ihc_data/a",
                                          "ihc_data/a.png",     "ihc_data/a.png.bak",
                                          "ihc_data/b.png",     "ihc_data/sub",   "ihc_data/~x"};
  EXPECT_EQ(paths_of(expand_folder_entries("ihc_data")), expected);
  const FolderListing listing = list_folder("ihc_data");
  EXPECT_EQ(paths_of(listing.items), expected);
  EXPECT_EQ(listing.passed_over,
            (std::vector<std::string>{"a\xc0\xaf", "bad\xff.png", "\xc3(.png"}));
}

TEST_F(ExpandTest, MissingFolderOrPlainFileMatchesNothing) {
  EXPECT_TRUE(expand_folder_entries("fix_data").empty());
  write_file("fix_data", "a plain file");
  EXPECT_TRUE(expand_folder_entries("fix_data").empty());
  fs::create_directory_symlink("nowhere", "ihc_data");  // dangling link
  EXPECT_TRUE(expand_folder_entries("ihc_data").empty());
}

TEST_F(ExpandTest, FolderThatCannotBeListedYieldsOneErrorItem) {
  fs::create_directory_symlink("fix_data", "fix_data");  // a link to itself
  const std::vector<PatternItem> items = expand_folder_entries("fix_data");
  // ASSERT, because the lines below index the first item and read its error.
  ASSERT_EQ(items.size(), 1U);
  ASSERT_FALSE(items[0].has_value());
  EXPECT_EQ(items[0].error().debug_form(),
            R"(listing error: "fix_data": ELOOP (40): Too many levels of symbolic links)");
  EXPECT_TRUE(list_folder("fix_data").passed_over.empty());
}

}  // namespace
}  // namespace halvo::file_pattern
