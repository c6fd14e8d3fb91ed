/*
 * Checks the integer and timestamp parsers, which take the whole text or return nothing. Neither
 * trims or guesses, and -1 and 0 are ordinary values, so only nullopt signals a failure.
 */
#include "request/parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace {

using request::parseFileDate;
using request::parseInt64;

// Both 64-bit limits parse, and one step past either is refused instead of wrapping or being
// clamped.
TEST(ParseTest, Int64AcceptsOnlySignedDecimalInRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"+5", 5},
      {"-100", -100},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"12abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt64(c.text), c.want) << c.text;
}

// The result is seconds since 1970 in UTC: 00:01:40 on the first day is 60 + 40 = 100. Days are
// checked against the calendar, so February 29 exists in 2024 but not in 2023. Second 60 is
// refused.
TEST(ParseTest, FileDateIsStrictUtcTimestamp) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"1970-01-01T00:01:40Z", 100},          {"2020-09-13T12:26:40Z", 1600000000},
      {"1969-12-31T23:59:59Z", -1},           {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt}, {"2020-02-30T00:00:00Z", std::nullopt},
      {"2020-09-13T24:00:00Z", std::nullopt}, {"2020-09-13T12:26:60Z", std::nullopt},
      {"2020-09-13 12:26:40Z", std::nullopt}, {"2020-09-13T12:26:40", std::nullopt},
      {"2020-9-13T12:26:40Z", std::nullopt},  {"2020-13-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFileDate(c.text), c.want) << c.text;
}

}  // namespace
