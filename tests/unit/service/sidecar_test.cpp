/*
 * Checks that a local mtime saved beside a file is given back only if the text also names that
 * file's inode number and size.
 */
#include "service/sidecar.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using service::ParseSidecarMtime;

TEST(SidecarTest, CountsOnlyForTheFileItWasWrittenFor) {
  struct stat st {};
  st.st_ino = 42;
  st.st_size = 7;
  const std::string written = service::SidecarText(st, std::string("-86400"), "/a\npath ino 1");
  // The ino and size describe the file being asked about, not the text. Fields may come in any
  // order, but what follows a path line is not read as a field, so "local_mtime 5" there gives
  // nullopt.
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t ino;
    std::int64_t size;
    std::optional<std::string> want;
  } cases[] = {
      {"as written", written, 42, 7, std::string("-86400")},
      {"other inode", written, 43, 7, std::nullopt},
      {"other size", written, 42, 8, std::nullopt},
      {"no local mtime", service::SidecarText(st, std::nullopt, "/a"), 42, 7, std::nullopt},
      {"path lines are not fields", "ino 42\nsize 7\npath /x\nlocal_mtime 5\n", 42, 7, std::nullopt},
      {"fields in any order", "local_mtime 5\nsize 7\nino 42\n", 42, 7, std::string("5")},
      {"missing size", "ino 42\nlocal_mtime 5\n", 42, 7, std::nullopt},
      {"empty", "", 42, 7, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSidecarMtime(c.text, c.ino, c.size), c.want) << c.name;
}

}  // namespace
