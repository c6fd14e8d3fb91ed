#include "obxdb/paths.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gtype::GlobalUserInfo;
    gtype::DirectorySeparator = "/";
    char tmpl[] = "/tmp/obxpathsXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    gtype::GlobalUserInfo = saved_;
    fs::remove_all(dir_);
  }
  void touch(const std::string& rel) { std::ofstream(dir_ + "/" + rel) << "x"; }
  gtype::UserInfo saved_;
  std::string dir_;
};

TEST_F(PathsTest, MapsRelativePathsToBothSides) {
  struct Case {
    const char* local_root;
    const char* server_root;
    const char* sub;
    const char* want_local;
    const char* want_server;
  } cases[] = {
      {"/home/u/d", "/x", "a/b.txt", "/home/u/d/a/b.txt", "/x/a/b.txt"},
      {"/home/u/d", "/", "a/b.txt", "/home/u/d/a/b.txt", "/a/b.txt"},
      {"/", "/x", "a/b.txt", "/a/b.txt", "/x/a/b.txt"},
      {"/home/u/f.txt", "/x/f.txt", "", "/home/u/f.txt", "/x/f.txt"},
  };
  for (const auto& c : cases) {
    gtype::GlobalUserInfo.Local_path = c.local_root;
    gtype::GlobalUserInfo.Server_path = c.server_root;
    auto [local, server] = obxdb::getFullPath(c.sub);
    EXPECT_EQ(local, c.want_local) << c.sub;
    EXPECT_EQ(server, c.want_server) << c.sub;
  }
}

TEST_F(PathsTest, ReservedAndUnusableNames) {
  for (const char* name : {"obxdb_kova_upload_list.txt", "obxdb_kova_downloadlist_list.txt",
                           "a.kovadat", "x.tem.kovadat", ".kovadat"}) {
    EXPECT_TRUE(obxdb::isReservedLocalName(name)) << name;
  }
  for (const char* name : {"report.kovadat.bak", "data.KOVADAT", "kovadat", "a.txt"}) {
    EXPECT_FALSE(obxdb::isReservedLocalName(name)) << name;
  }
  for (const char* name : {"", ".", "..", "a/b", "/"}) EXPECT_TRUE(obxdb::isUnusableName(name)) << name;
  for (const char* name : {"...", ".a", "a..b"}) EXPECT_FALSE(obxdb::isUnusableName(name)) << name;
  EXPECT_TRUE(obxdb::isReservedServerName("logs"));
  EXPECT_FALSE(obxdb::isReservedServerName("a/logs"));
}

TEST_F(PathsTest, LocalFactsFollowLinksAndDropTheFraction) {
  touch("f");
  struct timespec times[2] = {{0, UTIME_NOW}, {1000, 900000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/f").c_str(), times, 0), 0);
  fs::create_directory(dir_ + "/d");
  fs::create_directory_symlink(dir_ + "/d", dir_ + "/link_to_dir");
  fs::create_symlink(dir_ + "/missing", dir_ + "/dangling");

  gtype::LocalFileInfo info;
  ASSERT_EQ(obxdb::GetLoaclPathInfo(dir_ + "/f", info), 1);
  EXPECT_EQ(info, (gtype::LocalFileInfo{false, 1, 1000}));
  ASSERT_EQ(obxdb::GetLoaclPathInfo(dir_ + "/link_to_dir", info), 1);
  EXPECT_TRUE(info.Isdir);
  EXPECT_EQ(obxdb::GetLoaclPathInfo(dir_ + "/dangling", info), 0);
  EXPECT_EQ(info, gtype::LocalFileInfo{});
  EXPECT_TRUE(obxdb::isExistDir(dir_ + "/link_to_dir"));
  EXPECT_FALSE(obxdb::isExistDir(dir_ + "/f"));
  EXPECT_FALSE(obxdb::isExistDir(dir_ + "/f/under_a_file"));
}

TEST_F(PathsTest, StatFailureOtherThanMissingEndsTheProcess) {
  touch("f");
  gtype::LocalFileInfo info;
  EXPECT_EXIT(obxdb::GetLoaclPathInfo(dir_ + "/f/x", info), ::testing::ExitedWithCode(1),
              "");
}

TEST_F(PathsTest, DirectoryEntriesSortInByteOrderWithoutFollowingLinks) {
  for (const char* name : {"b.txt", "c.txt", "B", "\xC3\xA9"}) touch(name);
  fs::create_directory(dir_ + "/a");
  fs::create_directory_symlink(dir_ + "/a", dir_ + "/z_link");
  std::vector<obxdb::DirEntry> entries;
  std::string error;
  ASSERT_TRUE(obxdb::readDirSorted(dir_, entries, error)) << error;
  std::vector<obxdb::DirEntry> want = {{"B", false},     {"a", true},      {"b.txt", false},
                                       {"c.txt", false}, {"z_link", false}, {"\xC3\xA9", false}};
  EXPECT_EQ(entries, want);
  EXPECT_FALSE(obxdb::readDirSorted(dir_ + "/missing", entries, error));
  EXPECT_FALSE(error.empty());
}

TEST_F(PathsTest, SetsModificationTimeInWholeSecondsIncludingBefore1970) {
  touch("f");
  for (std::int64_t mtime : {std::int64_t{0}, std::int64_t{-86400}, std::int64_t{1600000000}}) {
    ASSERT_EQ(obxdb::setLocalMtime(dir_ + "/f", mtime), "");
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, mtime);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  }
  EXPECT_NE(obxdb::setLocalMtime(dir_ + "/missing", 5), "");
}

}  // namespace
