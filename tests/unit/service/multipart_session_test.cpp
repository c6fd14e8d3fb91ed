/*
 * Checks the text form of an upload session and the arithmetic that splits a total size into
 * blocks. SessionText writes a session together with a path, and ParseSession reads the session
 * back or returns nullopt for damaged text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/multipart.h"

namespace {

using service::BlockCount;
using service::BlockLength;
using service::kBlockBytes;
using service::ParseSession;
using service::Session;
using service::SessionText;

TEST(SessionTest, TextRoundTrips) {
  const Session cases[] = {
      {0, std::nullopt, false, false},
      {12 * kBlockBytes, std::string("1700000000"), true, true},
      {kBlockBytes + 1, std::string("-86400"), false, true},
  };
  for (const auto& session : cases) {
    // The path is written but is no part of the Session compared here, so its spaces and line feed
    // must not disturb the other fields.
    EXPECT_EQ(ParseSession(SessionText(session, "/a b/line\nbreak")), session) << session.Total;
  }
}

TEST(SessionTest, ParsesFilesAndRefusesDamage) {
  // Reading stops at the path line, so path has to come last: "not a field" after it does no harm,
  // while "automkdir" without a value before it refuses the whole text.
  struct Case {
    const char* name;
    std::string text;
    std::optional<Session> want;
  } cases[] = {
      {"minimal", "total 5\n", Session{5, std::nullopt, false, false}},
      {"all fields", "total 5\nlocal_mtime 9\nautomkdir 1\noverwrite 1\npath /x\n", Session{5, "9", true, true}},
      {"path may hold anything", "total 5\npath /a total 9\nnot a field\n", Session{5, std::nullopt, false, false}},
      {"unknown fields skipped", "total 5\ncolour blue\n", Session{5, std::nullopt, false, false}},
      {"no total", "automkdir 1\n", std::nullopt},
      {"negative total", "total -1\n", std::nullopt},
      {"bad total", "total 5x\n", std::nullopt},
      {"line without a value", "total 5\nautomkdir\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSession(c.text), c.want) << c.name;
}

TEST(SessionTest, BlocksOfATotal) {
  // The count is the total divided by kBlockBytes, rounded up: 10 * kBlockBytes + 1 gives 11
  // blocks, and block 10 holds the one byte left over. Indexes run from 0 to count - 1 and others
  // give -1, so a total of 0 has no block at all.
  struct Case {
    std::int64_t total;
    std::int64_t index;
    std::int64_t count;
    std::int64_t length;
  } cases[] = {
      {0, 0, 0, -1},
      {1, 0, 1, 1},
      {kBlockBytes, 0, 1, kBlockBytes},
      {kBlockBytes, 1, 1, -1},
      {kBlockBytes + 1, 1, 2, 1},
      {10 * kBlockBytes + 1, 10, 11, 1},
      {12 * kBlockBytes, 11, 12, kBlockBytes},
      {12 * kBlockBytes, -1, 12, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BlockCount(c.total), c.count) << c.total;
    EXPECT_EQ(BlockLength(c.total, c.index), c.length) << c.total << " block " << c.index;
  }
}

}  // namespace
