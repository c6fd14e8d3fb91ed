// Size texts, the NUL-padded size column, local dates and the paging guard of listings.
#include "obxdb/listing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "gtype/gtype.h"

namespace {

// The largest and smallest counts a signed 64-bit size can hold, used to test both ends of the
// range.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct SizeCase {
  std::int64_t count;
  const char* want;
};

// The unit is picked before rounding: 1048575 is still under 2^20, so it is divided by 1024 to
// 1023.999 and prints as 1024.00KB, not 1.00MB. A negative count stays in plain bytes whatever its
// magnitude.
const SizeCase kSizes[] = {
    {0, "0B"},
    {1023, "1023B"},
    {-1, "-1B"},
    {kMin, "-9223372036854775808B"},
    {1024, "1.00KB"},
    {1152, "1.12KB"},  // 1.125: the tie goes to the even digit
    {1408, "1.38KB"},  // 1.375: the tie goes to the even digit, here upwards
    {1664, "1.62KB"},  // 1.625
    {1536, "1.50KB"},
    {1048575, "1024.00KB"},
    {1048576, "1.00MB"},
    {std::int64_t{1} << 30, "1.00GB"},
    {std::int64_t{1} << 40, "1.00TB"},
    {(std::int64_t{1} << 50) - 1, "1024.00TB"},
    {std::int64_t{1} << 50, "1.00EB"},
    {std::int64_t{1} << 60, "1024.00EB"},
    {kMax, "8192.00EB"},
};

TEST(FormatFileSizeTest, RendersEveryRow) {
  for (const SizeCase& c : kSizes) {
    EXPECT_EQ(obxdb::formatFileSize(c.count), c.want) << c.count;
  }
}

TEST(FormatFileSizeTest, NonNegativeTextsFitTheSizeColumn) {
  // Just below each unit step a count rounds up to 1024.00 of the unit below.
  for (int shift = 10; shift <= 62; ++shift) {
    // The shift ends at 62 because 2^63 does not fit a signed 64-bit integer; kMax, tested after
    // the loop, stands for that last step.
    const std::int64_t step = std::int64_t{1} << shift;
    for (std::int64_t count : {step - 1, step, step + 1}) {
      EXPECT_LE(obxdb::formatFileSize(count).size(), 9u) << count;
    }
  }
  EXPECT_LE(obxdb::formatFileSize(kMax).size(), 9u);
}

// Both are std::string, not char pointers, since the padded texts hold NUL bytes that a C string
// would end at.
struct FieldCase {
  std::string text;
  std::string want;
};

// The length of 10 given to std::string keeps the trailing NULs: "1.50KB" has 6 characters and
// gains 4. "-12345678B" is exactly ten and gains none; the 21 characters of the smallest count
// come back whole.
TEST(SizeFieldTest, PadsWithNulBytesToTenAndNeverCuts) {
  const FieldCase cases[] = {
      {"1.50KB", std::string("1.50KB\0\0\0\0", 10)},
      {"0B", std::string("0B\0\0\0\0\0\0\0\0", 10)},
      {"8192.00EB", std::string("8192.00EB\0", 10)},
      {"-12345678B", "-12345678B"},
      {"-9223372036854775808B", "-9223372036854775808B"},
  };
  for (const FieldCase& c : cases) {
    EXPECT_EQ(obxdb::sizeField(c.text), c.want) << c.text;
  }
}

// Lets a test set the process's time zone and puts the previous one back afterwards.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because a later setenv() may invalidate the pointer getenv() returned.
    const char* old = std::getenv("TZ");
    if (old != nullptr) saved_ = old;
  }
  void TearDown() override {
    // An empty optional means TZ was not set at all, which is restored by unsetting it, not by an
    // empty value.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    // Makes the C library read the changed TZ now; localtime_r(), for one, is not required to do
    // so itself.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TimeZoneTest, DateTextUsesTheLocalZone) {
  struct DateCase {
    const char* zone;
    std::int64_t ctime;
    const char* want;
  };
  // POSIX zone texts count hours west of Greenwich, so EST5 is five hours behind UTC and JST-9
  // nine ahead: 12:26:40 becomes 21:26:40. The year 100 checks that years are padded to four
  // digits.
  const DateCase cases[] = {
      {"UTC0", 0, "1970-01-01 00:00:00"},
      {"UTC0", 1600000000, "2020-09-13 12:26:40"},
      {"UTC0", -1, "1969-12-31 23:59:59"},
      {"UTC0", -59011459200, "0100-01-01 00:00:00"},
      {"EST5", 0, "1969-12-31 19:00:00"},
      {"JST-9", 1600000000, "2020-09-13 21:26:40"},
  };
  for (const DateCase& c : cases) {
    useZone(c.zone);
    EXPECT_EQ(obxdb::localDateText(c.ctime), c.want) << c.zone << " " << c.ctime;
  }
}

// The year of kMax seconds does not fit the int of struct tm. The number itself is expected
// instead, and its 19 digits are just as wide as "1970-01-01 00:00:00".
TEST_F(TimeZoneTest, DateTextBeyondTheCalendarKeepsTheColumnWidth) {
  useZone("UTC0");
  const std::string text = obxdb::localDateText(kMax);
  EXPECT_EQ(text.size(), 19u);
  EXPECT_NE(text.find(std::to_string(kMax)), std::string::npos);
}

}  // namespace
