// An entry's stem and its output's name.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "naming/entry_stem.hpp"

namespace halvo::naming {
namespace {

TEST(TakeIhcStem, NameUpToItsLastDot) {
  struct Case {
    const char* path;
    std::optional<std::string> stem;
  };
  // Only the last dot splits off an extension, and a dot that opens the name doesn't count:
  // "..png" leaves ".". A path ending in a slash or in ".." names no file and gives no stem.
  const Case cases[] = {
      {"ihc_data/a.png", "a"},
      {"ihc_data/scan.01.tif", "scan.01"},
      {"ihc_data/.hidden", ".hidden"},
      {"ihc_data/.hidden.png", ".hidden"},
      {"ihc_data/noextension", "noextension"},
      {"ihc_data/trailing.", "trailing"},
      {"ihc_data/..png", "."},
      {"ihc_data/a\u0301.png", "a\u0301"},
      {"ihc_data/", std::nullopt},
      {"ihc_data/..", std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    EXPECT_EQ(take_ihc_stem(test.path), test.stem);
  }
}

TEST(OutputName, StemAndSuffix) {
  // The stem goes in whole: ".01" is not taken for an extension and cut again.
  EXPECT_EQ(output_name("scan.01"), "scan.01_new.png");
  EXPECT_EQ(output_name(".hidden"), ".hidden_new.png");
}

}  // namespace
}  // namespace halvo::naming
