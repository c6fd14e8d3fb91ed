// The upload walk read as it goes: which files it meets, in which order, and where it fails.
#include "obxdb/upload_ahead.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gtype/gtype.h"
#include "local_tree_fixture.h"
#include "obxdb/state.h"

namespace obxdb {
namespace {

// Each test runs in its own directory tree, with Local_path pointing at it and Uploadlist empty.
// Both are globals, so an entry left in Uploadlist would hide a file from the next test.
class WalkTree : public LocalTreeTest {
 protected:
  void SetUp() override {
    LocalTreeTest::SetUp();
    root_ = dir_;
    // UploadWalk is given only a start relative to the tree, so the directory it is relative to
    // has to come from this global.
    gtype::GlobalUserInfo.Local_path = dir_;
    Uploadlist.clear();
  }
  void TearDown() override {
    // permissions() throws when the path does not exist, so this runs before the base TearDown can
    // touch the tree.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all);
    LocalTreeTest::TearDown();
    Uploadlist.clear();
  }
  void file(const std::string& rel) {
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x";
  }
  // Every step up to the end; a failure shows as "!" and its message.
  std::vector<std::string> walkAll(const std::string& from = "") {
    // One walk object is passed to every call, so each step goes on from the one before.
    UploadWalk walk;
    walk.Root = from;
    std::vector<std::string> seen;
    for (;;) {
      WalkStep step = nextWalkStep(walk);
      if (step.Step == WalkStep::Kind::End) return seen;
      // A failure ends the collection but keeps the paths already met, which lets a test see how
      // far the walk got.
      if (step.Step == WalkStep::Kind::Failed) {
        seen.push_back("!" + step.Failure.Text);
        return seen;
      }
      seen.push_back(step.Rel_path);
    }
  }

  std::filesystem::path root_;
};

// The files are created out of order on purpose. Names are sorted within a directory, and a/sub/z
// still comes before d/w because a subtree is finished before its next sibling starts.
TEST_F(WalkTree, FilesOfADirectoryComeBeforeItsSubtrees) {
  for (const char* rel : {"b", "a/y", "a/x", "a/sub/z", "c", "d/w"}) file(rel);
  EXPECT_EQ(walkAll(), (std::vector<std::string>{"b", "c", "a/x", "a/y", "a/sub/z", "d/w"}));
}

// Uploadlist is keyed by the path relative to the root. Listing s/b drops that file alone; s is
// still entered and s/c is met.
TEST_F(WalkTree, SkipsReservedNamesAndListedFiles) {
  for (const char* rel : {"a", "a.kovadat", "obxdb_kova_upload_list.txt", "s/b", "s/c"}) file(rel);
  Uploadlist["s/b"] = 1;
  EXPECT_EQ(walkAll(), (std::vector<std::string>{"a", "s/c"}));
}

// Seeing "a" first shows that locked is opened only when its turn comes. z/y is missing because
// the failure ends the walk.
TEST_F(WalkTree, UnreadableDirectoryFailsWhereTheWalkReachesIt) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  for (const char* rel : {"a", "locked/x", "z/y"}) file(rel);
  ::chmod((root_ / "locked").c_str(), 0);
  std::vector<std::string> seen = walkAll();
  ::chmod((root_ / "locked").c_str(), 0755);
  // The mode is restored before this check, since a failed ASSERT leaves the test at once.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "a");
  EXPECT_EQ(seen[1], "!open local dir " + root_.string() + "/locked error:" + errnoText(EACCES) + "\n");
}

// A start directory that does not exist gives a failure as its first step, not an empty walk.
TEST_F(WalkTree, MissingRootFailsWithTheDirectoryPathEndingInTheSeparator) {
  std::vector<std::string> seen = walkAll("gone");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "!open local dir " + root_.string() + "/gone error:" + errnoText(ENOENT) + "\n");
}

}  // namespace
}  // namespace obxdb
