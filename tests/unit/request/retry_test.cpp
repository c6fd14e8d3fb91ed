/*
 * Checks which failed answers shouldRetry lets the caller send again, judged by status, attempts
 * left and the body text.
 */
#include "request/retry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using request::shouldRetry;

// n counts down from 5. A matching 500 is sent again at 5 and 4 and returned at 3. The first
// occurrence of the text decides, so a match at offset 0 rules out a later one.
TEST(RetryTest, OnlyEarly500sWithTheTextAfterTheFirstByteAreSentAgain) {
  const std::string page = "<html><title>500 Internal Server Error</title></html>";
  struct Case {
    const char* name;
    long status;
    int n;
    std::string body;
    bool want;
  } cases[] = {
      {"first attempt, html page", 500, 5, page, true},
      {"second attempt", 500, 4, page, true},
      {"third attempt is returned", 500, 3, page, false},
      {"text at offset 0", 500, 5, "Internal Server Error", false},
      {"text first at 0 and again later", 500, 5, "Internal Server Error x Internal Server Error",
       false},
      {"no text", 500, 5, "boom", false},
      {"other status", 503, 5, page, false},
      {"text at offset 1", 500, 5, " Internal Server Error", true},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldRetry(c.status, c.n, c.body), c.want) << c.name;
}

}  // namespace
