/*
 * Checks how a range header and an object size become a plan to send the whole object, a part of
 * it or nothing, and how seconds since the epoch are printed in UTC.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "service/handler.h"

namespace {

using service::PlanRange;
using service::RangeKind;
using service::RangePlan;

TEST(RangeTest, PlansEachHeaderForeachSize) {
  // A plan holds the kind, the first byte and a length, while the header names both ends
  // inclusively: 0-9 gives length 10. An end past the object is cut, so 90-200 of 100 gives 10
  // bytes, and the suffix -500 gives all 100. A start at or past the size is unsatisfiable, except
  // that an empty object is planned as whole.
  struct Case {
    std::optional<std::string_view> header;
    std::int64_t size;
    RangePlan want;
  } cases[] = {
      {std::nullopt, 100, {RangeKind::Whole, 0, 0}},
      {"bytes=0-9", 100, {RangeKind::Part, 0, 10}},
      {"bytes=90-", 100, {RangeKind::Part, 90, 10}},
      {"bytes=90-200", 100, {RangeKind::Part, 90, 10}},
      {"bytes=99-99", 100, {RangeKind::Part, 99, 1}},
      {"bytes=-10", 100, {RangeKind::Part, 90, 10}},
      {"bytes=-500", 100, {RangeKind::Part, 0, 100}},
      {"bytes=100-", 100, {RangeKind::Unsatisfiable, 0, 0}},
      {"bytes=100-200", 100, {RangeKind::Unsatisfiable, 0, 0}},
      {"bytes=-0", 100, {RangeKind::Unsatisfiable, 0, 0}},
      // Forms we do not serve are ignored, as HTTP allows.
      {"bytes=0-1,5-6", 100, {RangeKind::Whole, 0, 0}},
      {"bytes=9-0", 100, {RangeKind::Whole, 0, 0}},
      {"bytes=a-b", 100, {RangeKind::Whole, 0, 0}},
      {"bytes=+1-2", 100, {RangeKind::Whole, 0, 0}},
      {"items=0-1", 100, {RangeKind::Whole, 0, 0}},
      {"bytes=0-0", 0, {RangeKind::Whole, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlanRange(c.header, c.size), c.want) << c.header.value_or("(none)") << " of " << c.size;
  }
}

TEST(RangeTest, UtcStamps) {
  EXPECT_EQ(service::UtcStamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(service::UtcStamp(1700000000), "2023-11-14T22:13:20Z");
}

}  // namespace
