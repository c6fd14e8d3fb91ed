/*
 * Checks what keeps a paged listing from running on: the test that a returned iterator leads
 * further, the bounded set of hashes that tells repeats, and the parser of the listing limit.
 */
#include "obxdb/server_walk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "gtype/gtype.h"

namespace {

// An iterator that is empty or equal to the one sent would ask for the same page again. The end
// marker is accepted after either kind of sent iterator, since it closes the listing.
TEST(IterLeadsOnTest, RefusesIteratorsThatWouldRefetchAPage) {
  const std::string end(gtype::ListEndIter);
  struct IterCase {
    std::string sent;
    std::string got;
    bool want;
  };
  const IterCase cases[] = {
      {"", "abc", true}, {"abc", "abd", true}, {"", end, true},       {"abc", end, true},
      {"", "", false},   {"abc", "", false},   {"abc", "abc", false},
  };
  for (const IterCase& c : cases) {
    EXPECT_EQ(obxdb::iterLeadsOn(c.sent, c.got), c.want)
        << '"' << c.sent << "\" -> \"" << c.got << '"';
  }
}

TEST(SeenHashesTest, TellsRepeatsAndStaysBoundedPastItsCapacity) {
  obxdb::SeenHashes seen;
  // 0 is what marks a free slot: it counts like any other hash.
  for (std::uint64_t hash : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2},
                             std::uint64_t{1} << 63}) {
    EXPECT_TRUE(seen.insert(hash)) << hash;
  }
  EXPECT_FALSE(seen.insert(0));
  EXPECT_FALSE(seen.insert(2));
  EXPECT_FALSE(seen.insert(std::uint64_t{1} << 63));
  // Hashes that differ only in their high bits each count.
  for (std::uint64_t i = 1; i < 5000; ++i) EXPECT_TRUE(seen.insert(i << 40)) << i;
  for (std::uint64_t i = 1; i < 5000; ++i) EXPECT_FALSE(seen.insert(i << 40)) << i;
  // Past the capacity new hashes are only looked up; the first ones are still caught.
  obxdb::SeenHashes full;
  const std::uint64_t capacity = obxdb::SeenHashes::Capacity;
  // The factor keeps the hashes distinct, so each insert reports a new one. Starting at 10, the
  // set is full after i = capacity + 9, and the rest are not stored.
  for (std::uint64_t i = 10; i < capacity + 1000; ++i) ASSERT_TRUE(full.insert(i * 7919)) << i;
  EXPECT_EQ(full.size(), capacity);
  EXPECT_FALSE(full.insert(10 * 7919));
  // This hash came after the set was full, so it was never kept and is reported as new a second
  // time.
  EXPECT_TRUE(full.insert((capacity + 500) * 7919));
}

// Only digits are accepted: no sign, space or exponent. The largest 64-bit value passes, and a
// number too big for it is refused, not clamped.
TEST(ListingLimitTest, TakesWholeNumbersFromOneUp) {
  const struct {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"1", 1},          {"300", 300},       {"9223372036854775807", INT64_MAX},
      {"0", std::nullopt}, {"", std::nullopt}, {"-5", std::nullopt},
      {"+5", std::nullopt}, {"5 ", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"1e6", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(obxdb::parseListingLimit(c.text), c.want) << c.text;
}

}  // namespace
