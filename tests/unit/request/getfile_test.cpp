/*
 * Checks how an answer's Content-Range header is compared with the range that was asked for, the
 * file size known to the caller and the number of body bytes received. An empty result accepts the
 * answer; otherwise the result is the message for the user. The messages are compared in full, so
 * a change of wording in checkContentRange has to be made here too. A large table covers the
 * matching rules, and a second test covers the limit on quoted header text.
 */
#include "request/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using request::checkContentRange;

// The named range must begin exactly at the asked start and may end early, but not late. When it
// ends early, the body must have the length it names: 1048576-1048675 is 1048675 - 1048576 + 1 =
// 100 bytes, so 99 is refused. When the full range is named, a body of 1000 bytes still passes. A
// range whose end lies before its start is refused even though its computed length, 0, equals the
// body's.
TEST(GetFileTest, ContentRangeMustNameTheRangeAskedOfTheFileTheHeadDescribed) {
  // Asked: bytes=1048576-2097151 of a 3145733-byte file, answered with a body of 1 MiB,
  // unless a case says otherwise.
  struct Case {
    const char* name;
    std::string content_range;
    // -1 stands for a size the caller does not know. The header's total is then not compared with
    // it, and the message leaves out the "of ... bytes" part. The total must still lie past the
    // range: 2000000 is refused for a range ending at 2097151.
    std::int64_t file_size;
    std::optional<std::string> want;
    std::int64_t body_bytes = 1048576;
  } cases[] = {
      {"exact", "bytes 1048576-2097151/3145733", 3145733, std::nullopt},
      {"unit in capitals, spaces around", "  BYTES  1048576-2097151/3145733 ", 3145733,
       std::nullopt},
      {"total not known to the server", "bytes 1048576-2097151/*", 3145733, std::nullopt},
      {"size not known to the caller", "bytes 1048576-2097151/3145733", -1, std::nullopt},
      {"first bytes of the file instead",
       "bytes 0-1048575/3145733", 3145733,
       "Content-Range:bytes 0-1048575/3145733 does not match the range bytes=1048576-2097151 of "
       "3145733 bytes"},
      // An honest short answer: the next read starts right after it.
      {"shorter range of its own length", "bytes 1048576-1048675/3145733", 3145733, std::nullopt,
       100},
      {"shorter range, total not known", "bytes 1048576-1048576/*", 3145733, std::nullopt, 1},
      {"shorter range, body longer than it", "bytes 1048576-1048675/3145733", 3145733,
       "Content-Range:bytes 1048576-1048675/3145733 names 100 bytes, the answer holds 1048576"},
      {"shorter range, body shorter than it", "bytes 1048576-1048675/3145733", 3145733,
       "Content-Range:bytes 1048576-1048675/3145733 names 100 bytes, the answer holds 99", 99},
      {"whole range, body cut short", "bytes 1048576-2097151/3145733", 3145733, std::nullopt,
       1000},
      {"shorter range starting late", "bytes 1048577-1048676/3145733", 3145733,
       "Content-Range:bytes 1048577-1048676/3145733 does not match the range "
       "bytes=1048576-2097151 of 3145733 bytes",
       100},
      {"end before start", "bytes 1048576-1048575/3145733", 3145733,
       "Content-Range:bytes 1048576-1048575/3145733 does not match the range "
       "bytes=1048576-2097151 of 3145733 bytes",
       0},
      {"shorter range of another total", "bytes 1048576-1048675/4000000", 3145733,
       "Content-Range:bytes 1048576-1048675/4000000 does not match the range "
       "bytes=1048576-2097151 of 3145733 bytes",
       100},
      {"longer range", "bytes 1048576-2097152/3145733", 3145733,
       "Content-Range:bytes 1048576-2097152/3145733 does not match the range "
       "bytes=1048576-2097151 of 3145733 bytes"},
      {"other total", "bytes 1048576-2097151/4000000", 3145733,
       "Content-Range:bytes 1048576-2097151/4000000 does not match the range "
       "bytes=1048576-2097151 of 3145733 bytes"},
      {"total ends inside the range, size unknown", "bytes 1048576-2097151/2000000", -1,
       "Content-Range:bytes 1048576-2097151/2000000 does not match the range "
       "bytes=1048576-2097151"},
      {"unsatisfied", "bytes */3145733", 3145733,
       "Content-Range:bytes */3145733 does not match the range bytes=1048576-2097151 of 3145733 "
       "bytes"},
      {"other unit", "items 1048576-2097151/3145733", 3145733,
       "Content-Range:items 1048576-2097151/3145733 does not match the range "
       "bytes=1048576-2097151 of 3145733 bytes"},
      {"signed number", "bytes +1048576-2097151/3145733", 3145733,
       "Content-Range:bytes +1048576-2097151/3145733 does not match the range "
       "bytes=1048576-2097151 of 3145733 bytes"},
      {"number past 64 bits", "bytes 1048576-2097151/99999999999999999999", 3145733,
       "Content-Range:bytes 1048576-2097151/99999999999999999999 does not match the range "
       "bytes=1048576-2097151 of 3145733 bytes"},
      {"no total", "bytes 1048576-2097151", 3145733,
       "Content-Range:bytes 1048576-2097151 does not match the range bytes=1048576-2097151 of "
       "3145733 bytes"},
  };
  for (const auto& c : cases) {
    // The second and third arguments are start and length, so the last byte asked for is 1048576 +
    // 1048576 - 1 = 2097151.
    EXPECT_EQ(checkContentRange(c.content_range, 1048576, 1048576, c.file_size, c.body_bytes),
              c.want)
        << c.name;
  }
}

// The header comes from the server and can be of any length, so a message quotes only its first
// 256 bytes: here "bytes " and 250 nines.
TEST(GetFileTest, ContentRangeInMessageIsCut) {
  std::string junk = "bytes " + std::string(5000, '9');
  std::optional<std::string> text = checkContentRange(junk, 0, 10, 10, 10);
  // An ASSERT, because the next check dereferences the optional.
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "Content-Range:" + junk.substr(0, 256) +
                       " does not match the range bytes=0-9 of 10 bytes");
}

}  // namespace
