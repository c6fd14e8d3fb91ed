// The depth setting's accepted values and the window the link's round trip gives.
#include "obxdb/pipeline.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "request/round_trip.h"

namespace obxdb {
namespace {

TEST(PipelineDepthTest, AcceptsWholeNumbersFromOneToTheMaximum) {
  struct Case {
    std::string_view text;
    std::optional<int> depth;
  };
  const Case cases[] = {
      {"1", 1},          {"8", 8},          {"16", 16},      {"0", std::nullopt},
      {"17", 17},        {"32", 32},        {"33", std::nullopt}, {"64", std::nullopt},
      {"-4", std::nullopt}, {"", std::nullopt}, {"8x", std::nullopt},
      {" 8", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePipelineDepth(c.text), c.depth) << c.text;
}

TEST(PipelineDepthTest, AnInvalidValueIsNamedWithTheValueUsed) {
  struct Case {
    std::string_view text;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"8", std::nullopt},
      {"", std::nullopt},  // set but empty counts as not set
      {"64", "Warnning: OBXTOOL_PIPELINE_DEPTH=64 is not a whole number from 1 to 32, 16 is used\n"},
      {"abc", "Warnning: OBXTOOL_PIPELINE_DEPTH=abc is not a whole number from 1 to 32, 16 is used\n"},
      {"0", "Warnning: OBXTOOL_PIPELINE_DEPTH=0 is not a whole number from 1 to 32, 16 is used\n"},
      {"4\n", "Warnning: OBXTOOL_PIPELINE_DEPTH=4\\n is not a whole number from 1 to 32, 16 is used\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invalidSettingWarning("OBXTOOL_PIPELINE_DEPTH", c.text, 1, 32, 16), c.line) << c.text;
  }
}

// Answers as libcurl 7.88 timed them: method, whether a body went out, and
// CURLINFO_STARTTRANSFER_TIME in microseconds.
struct Answer {
  std::string_view method;
  bool has_body;
  std::int64_t first_byte_us;
};

std::size_t windowAfter(const std::vector<Answer>& answers, std::size_t depth) {
  request::RoundTripLog log;
  for (const Answer& a : answers) {
    if (request::measuresLink(a.method, a.has_body)) request::noteFirstByte(log, a.first_byte_us);
  }
  return windowForRoundTrip(depth, request::recentRoundTripUs(log));
}

TEST(PipelineWindowTest, FollowsTheRoundTripOfBodilessAnswers) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::size_t window;
  };
  const Case cases[] = {
      {"nothing answered yet", {}, 16},
      {"loopback", {{"HEAD", false, 180}, {"GET", false, 240}}, 1},
      // 100 ms round trip: the settings HEAD, then PUTs whose "first byte" is the moment
      // their body started to go out, one of them at once.
      {"long link, uploads start at once",
       {{"HEAD", false, 100400}, {"PUT", true, 0}, {"PUT", true, 400}, {"PUT", true, 2700},
        {"POST", false, 900}},
       16},
      {"long link, block uploads only", {{"HEAD", false, 50300}, {"PUT", true, 650}}, 16},
      {"just under a millisecond", {{"HEAD", false, 1200}, {"HEAD", false, 999}}, 1},
      {"a millisecond", {{"HEAD", false, 1000}, {"HEAD", false, 1300}}, 16},
      // On loopback the service's own work delays the answers of deletes, listings and
      // range reads past a millisecond; one quick HEAD still tells the link.
      {"loopback, slow service work",
       {{"HEAD", false, 250}, {"DELETE", false, 1500}, {"DELETE", false, 1800},
        {"GET", false, 2100}, {"DELETE", false, 1400}, {"DELETE", false, 1600},
        {"DELETE", false, 1700}, {"GET", false, 1900}, {"DELETE", false, 1500},
        {"DELETE", false, 1600}},
       1},
      // A service idle for the first answer, then slow for the rest: back to the depth.
      {"slower since",
       {{"HEAD", false, 300}, {"HEAD", false, 20100}, {"HEAD", false, 20400},
        {"HEAD", false, 20050}, {"HEAD", false, 21000}, {"HEAD", false, 20900},
        {"HEAD", false, 20300}, {"HEAD", false, 20600}, {"HEAD", false, 20200}},
       16},
      {"faster since", {{"HEAD", false, 20100}, {"HEAD", false, 400}}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(windowAfter(c.answers, 16), c.window) << c.name;
  EXPECT_EQ(windowAfter({{"HEAD", false, 20000}}, 1), 1u);
}

}  // namespace
}  // namespace obxdb
