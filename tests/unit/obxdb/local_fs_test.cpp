/*
 * Checks the helpers for local files against real entries in a temporary directory: the facts read
 * through stat, the sorted directory listing and the setting of modification times. Each test
 * builds its own files below `dir_`, which the fixture creates before the test and removes after
 * it. Links matter throughout: path lookups follow them, while the listing reports the link
 * itself.
 */
#include "obxdb/local_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "local_tree_fixture.h"

namespace {

namespace fs = std::filesystem;

class LocalFsTest : public LocalTreeTest {};

TEST_F(LocalFsTest, LocalFactsFollowLinksAndDropTheFraction) {
  touch("f");
  // The modification time is 1000.9 s, so dropping the fraction gives 1000 where rounding would
  // give 1001.
  struct timespec times[2] = {{0, UTIME_NOW}, {1000, 900000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/f").c_str(), times, 0), 0);
  fs::create_directory(dir_ + "/d");
  fs::create_directory_symlink(dir_ + "/d", dir_ + "/link_to_dir");
  fs::create_symlink(dir_ + "/missing", dir_ + "/dangling");

  gtype::LocalFileInfo info;
  ASSERT_EQ(obxdb::GetLoaclPathInfo(dir_ + "/f", info), 1);
  // The size of 1 is the single byte touch() writes.
  EXPECT_EQ(info, (gtype::LocalFileInfo{false, 1, 1000}));
  ASSERT_EQ(obxdb::GetLoaclPathInfo(dir_ + "/link_to_dir", info), 1);
  EXPECT_TRUE(info.Isdir);
  // `info` still holds the facts of the linked directory here, so the comparison below shows that
  // a missing path clears them.
  EXPECT_EQ(obxdb::GetLoaclPathInfo(dir_ + "/dangling", info), 0);
  EXPECT_EQ(info, gtype::LocalFileInfo{});
  EXPECT_TRUE(obxdb::isExistDir(dir_ + "/link_to_dir"));
  EXPECT_FALSE(obxdb::isExistDir(dir_ + "/f"));
  EXPECT_FALSE(obxdb::isExistDir(dir_ + "/f/under_a_file"));
}

TEST_F(LocalFsTest, StatFailureOtherThanMissingEndsTheProcess) {
  touch("f");
  gtype::LocalFileInfo info;
  // Looking below a regular file fails with ENOTDIR, not ENOENT. EXPECT_EXIT runs the call in a
  // child process, so the exit does not end the test run; the empty pattern accepts whatever is
  // printed.
  EXPECT_EXIT(obxdb::GetLoaclPathInfo(dir_ + "/f/x", info), ::testing::ExitedWithCode(1), "");
}

TEST_F(LocalFsTest, DirectoryEntriesSortInByteOrderWithoutFollowingLinks) {
  for (const char* name : {"b.txt", "c.txt", "B", "\xC3\xA9"}) touch(name);
  fs::create_directory(dir_ + "/a");
  fs::create_directory_symlink(dir_ + "/a", dir_ + "/z_link");
  std::vector<obxdb::DirEntry> entries;
  std::string error;
  ASSERT_TRUE(obxdb::readDirSorted(dir_, entries, error)) << error;
  // Bytes compare as unsigned: "B" (0x42) precedes "a" (0x61), and the name starting with 0xC3
  // comes last. The link to a directory is not marked as one.
  std::vector<obxdb::DirEntry> want = {{"B", false},     {"a", true},       {"b.txt", false},
                                       {"c.txt", false}, {"z_link", false}, {"\xC3\xA9", false}};
  EXPECT_EQ(entries, want);
  EXPECT_FALSE(obxdb::readDirSorted(dir_ + "/missing", entries, error));
  EXPECT_FALSE(error.empty());
}

TEST_F(LocalFsTest, SetsModificationTimeInWholeSecondsIncludingBefore1970) {
  touch("f");
  for (std::int64_t mtime : {std::int64_t{0}, std::int64_t{-86400}, std::int64_t{1600000000}}) {
    // An empty text means success; a failure returns a message instead.
    ASSERT_EQ(obxdb::setLocalMtime(dir_ + "/f", mtime), "");
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, mtime);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  }
  EXPECT_NE(obxdb::setLocalMtime(dir_ + "/missing", 5), "");
}

}  // namespace
