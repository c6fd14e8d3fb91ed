/*
 * Checks how a relative path is joined to the local and server roots, and which names are set
 * apart as reserved or unusable. The roots come from the global settings record, which the fixture
 * restores after each test.
 */
#include "obxdb/paths.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "local_tree_fixture.h"

namespace {

namespace fs = std::filesystem;

class PathsTest : public LocalTreeTest {};

// A root of "/" must not yield a doubled slash, and an empty relative path, as for a single file,
// must return both roots with no slash added.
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
  // The list names match whole; otherwise the ending ".kovadat" decides, even when nothing
  // precedes it. The match is case-sensitive and needs the dot, as the refused names below show.
  for (const char* name : {"obxdb_kova_upload_list.txt", "obxdb_kova_downloadlist_list.txt",
                           "a.kovadat", "x.tem.kovadat", ".kovadat"}) {
    EXPECT_TRUE(obxdb::isReservedLocalName(name)) << name;
  }
  for (const char* name : {"report.kovadat.bak", "data.KOVADAT", "kovadat", "a.txt"}) {
    EXPECT_FALSE(obxdb::isReservedLocalName(name)) << name;
  }
  // None of these can name one entry within a directory; dots are refused only as the whole name.
  for (const char* name : {"", ".", "..", "a/b", "/"}) EXPECT_TRUE(obxdb::isUnusableName(name)) << name;
  for (const char* name : {"...", ".a", "a..b"}) EXPECT_FALSE(obxdb::isUnusableName(name)) << name;
  // Reserved at the top level only: the same word below a folder is an ordinary name.
  EXPECT_TRUE(obxdb::isReservedServerName("logs"));
  EXPECT_FALSE(obxdb::isReservedServerName("a/logs"));
}

}  // namespace
