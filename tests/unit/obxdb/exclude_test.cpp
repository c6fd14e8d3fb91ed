#include "obxdb/exclude.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using obxdb::ExcludePattern;

TEST(ExcludeTest, GlobMatchesWholePaths) {
  struct Case {
    const char* glob;
    const char* path;
    bool want;
  } cases[] = {
      {"*.tmp", "a.tmp", true},
      {"*.tmp", ".tmp", true},
      {"*.tmp", "d/a.tmp", false},  // one star stays within a component
      {"*.tmp", "a.tmp.bak", false},
      {"d/*", "d/x", true},
      {"d/*", "d/x/y", false},
      {"d/*", "d", false},
      {"**/*.tmp", "a.tmp", true},  // "**/" also stands for no directory
      {"**/*.tmp", "d/e/a.tmp", true},
      {"**/*.tmp", "d/e/a.txt", false},
      {"**", "anything/below/here", true},
      {"d/**", "d/x/y", true},
      {"d/**", "d", false},
      {"d/**/x", "d/x", true},
      {"d/**/x", "d/a/b/x", true},
      {"d/**/x", "d/a/bx", false},  // "**/" takes whole components
      {"d/**/x", "dd/x", false},
      {"a**b", "a/c/b", true},  // "**" inside a component crosses "/" too
      {"a*b", "a/b", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"a?b", "a/b", false},
      {"[ab].c", "b.c", true},
      {"[ab].c", "c.c", false},
      {"[!ab].c", "c.c", true},
      {"[^ab].c", "a.c", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[]]x", "]x", true},
      {"a[/]b", "a/b", false},  // a bracket never matches "/"
      {"[ab", "[ab", true},     // unclosed: an ordinary byte
      {"\\*.txt", "*.txt", true},
      {"\\*.txt", "a.txt", false},
      {".cache", ".cache", true},
      {".cache", ".cachex", false},
      {"", "", true},
      {"***", "x/y", true},
      {"*/*/*", "a/b/c", true},
      {"*/*/*", "a/b", false},
      {"日本*", "日本語.txt", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(obxdb::globMatches(c.glob, c.path), c.want) << c.glob << " on " << c.path;
  }
}

TEST(ExcludeTest, ParsesLinesCommentsAndFolderPatterns) {
  // Only a "#" as the first byte starts a comment; spaces belong to the pattern.
  const std::vector<ExcludePattern> want = {
      {"*.tmp", false}, {".cache", true}, {"logs/old", false}, {"a b", false},
      {" #x", false},   {"build", true},
  };
  EXPECT_EQ(obxdb::parseExcludePatterns(
                "# scratch\n*.tmp\n\n.cache/\r\n/logs/old\na b\n #x\nbuild//\n/\n#end"),
            want);
  EXPECT_TRUE(obxdb::parseExcludePatterns("").empty());
  EXPECT_TRUE(obxdb::parseExcludePatterns("#only\n\n\r\n").empty());
}

TEST(ExcludeTest, PathsBelowAnExcludedDirectoryAreExcluded) {
  const std::vector<ExcludePattern> patterns =
      obxdb::parseExcludePatterns("*.tmp\n.cache/\n**/node_modules/\nkeep/*.log\n");
  struct Case {
    const char* path;
    bool is_dir;
    bool want;
  } cases[] = {
      {"a.tmp", false, true},
      {"a.tmp", true, true},  // no trailing "/": directories too
      {"d/a.tmp", false, false},
      {".cache", true, true},
      {".cache", false, false},  // a file of that name is not a folder
      {".cache/x/y", false, true},
      {"d/.cache", true, false},
      {"node_modules", true, true},
      {"d/e/node_modules/p/index.js", false, true},
      {"keep/x.log", false, true},
      {"keep/x.log.1", false, false},
      {"a.tmp/inner", false, true},  // inside a directory the pattern matched
      {"", true, false},             // the root is never excluded
      {"plain.txt", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(obxdb::isExcludedBy(patterns, c.path, c.is_dir), c.want) << c.path;
  }
  EXPECT_FALSE(obxdb::isExcludedBy({}, "a.tmp", false));
}

}  // namespace
