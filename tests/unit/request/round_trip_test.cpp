// Which answers measure the link, and the estimate kept from the latest of them.
#include "request/round_trip.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace request {
namespace {

TEST(RoundTripTest, OnlyHeadAnswersMeasureTheLink) {
  struct Case {
    std::string_view method;
    bool has_body;
    bool measures;
  };
  const Case cases[] = {
      {"HEAD", false, true},  {"GET", false, false}, {"DELETE", false, false},
      {"PUT", true, false},   {"PUT", false, false}, {"POST", true, false},
      {"POST", false, false}, {"GET", true, false},  {"HEAD", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(measuresLink(c.method, c.has_body), c.measures) << c.method << " " << c.has_body;
  }
}

TEST(RoundTripTest, IsTheShortestOfTheLatestSamples) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> first_byte_us;
    std::int64_t round_trip_us;
  };
  const Case cases[] = {
      {"none yet", {}, UnknownRoundTrip},
      {"one", {20500}, 20500},
      // Reads queued behind each other at a busy service wait longer than the link.
      {"queueing", {10200, 35000, 80000, 10900}, 10200},
      // A link that got slower: the quick answer has left the samples.
      {"slower", {200, 10100, 10050, 10300, 10200, 10000, 10400, 10600, 10100}, 10000},
      // One that got faster is seen at its first quick answer.
      {"faster", {10100, 10050, 10300, 250}, 250},
      {"negative clock", {-5, 900}, 0},
  };
  for (const Case& c : cases) {
    RoundTripLog log;
    for (std::int64_t sample : c.first_byte_us) noteFirstByte(log, sample);
    EXPECT_EQ(recentRoundTripUs(log), c.round_trip_us) << c.name;
  }
}

}  // namespace
}  // namespace request
