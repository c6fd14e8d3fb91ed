// The one decimal reader: what each of its callers accepts, side by side.
#include "gtype/decimal.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace {

using gtype::DecimalSign;
using gtype::ParseDecimal;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The lowest value has no positive twin: its digits, 9223372036854775808, are one above kMax, so
// reading them as a positive int64 and negating afterwards cannot work. It has a name because the
// minus sign of a literal would apply to a number too large for int64.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// The table's 18446744073709551615 equals this only where size_t has 64 bits.
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// Columns: digits only as int64 (Content-Range, block cache), one optional sign as int64
// (headers and list files; kovad's numbers), digits only as size_t (Content-Length), digits
// only as int (the pipeline depth).
TEST(DecimalTest, EachSignRuleAndRangeAcceptsExactlyItsTexts) {
  // std::nullopt means the text must be refused, which keeps a refusal apart from a zero that was
  // read: "-0" gives 0 where a sign is allowed and nothing elsewhere. The text is a string_view so
  // that a row can hold a NUL byte; that row passes its length of 2, since the bare literal would
  // end at the NUL and read as 1.
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> digits;
    std::optional<std::int64_t> signed_int64;
    std::optional<std::size_t> size;
    std::optional<int> small;
  } cases[] = {
      {"0", 0, 0, 0, 0},
      {"7", 7, 7, 7, 7},
      {"0016", 16, 16, 16, 16},
      {"+5", std::nullopt, 5, std::nullopt, std::nullopt},
      {"-5", std::nullopt, -5, std::nullopt, std::nullopt},
      {"-0", std::nullopt, 0, std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"-+5", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"--5", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::string_view("1\0", 2), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"\xd9\xa3", std::nullopt, std::nullopt, std::nullopt, std::nullopt},  // Arabic-Indic 3
      {"2147483647", 2147483647, 2147483647, 2147483647, 2147483647},
      {"2147483648", 2147483648, 2147483648, 2147483648, std::nullopt},
      {"9223372036854775807", kMax, kMax, 9223372036854775807u, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt, 9223372036854775808u, std::nullopt},
      {"-9223372036854775808", std::nullopt, kMin, std::nullopt, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt, kSizeMax, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Leaving out the sign rule means digits only, so "+5" must fail here and pass in the next
    // check.
    EXPECT_EQ(ParseDecimal<std::int64_t>(c.text), c.digits) << c.text;
    EXPECT_EQ(ParseDecimal<std::int64_t>(c.text, DecimalSign::PlusOrMinus), c.signed_int64)
        << c.text;
    EXPECT_EQ(ParseDecimal<std::size_t>(c.text), c.size) << c.text;
    // The target type sets the limit: 2147483648 passes the three wider reads and must be refused
    // here, not wrapped to a negative int.
    EXPECT_EQ(ParseDecimal<int>(c.text), c.small) << c.text;
  }
}

}  // namespace
