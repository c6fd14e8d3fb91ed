/*
 * Table-driven checks of the pause before an attempt and of the decision to retry, both counting
 * attempts from 1.
 */
#include "request/retry_settings.h"

#include <gtest/gtest.h>

namespace {

TEST(RetrySettingsTest, PauseDoublesFromTheSecondAttemptUpToThirtySeconds) {
  // From 500 ms, attempt 7 waits 500 * 2^5 = 16000, while attempt 8 would reach 32000 and is held
  // at 30000. Attempt 100 must still give the cap, although plain 64-bit doubling would overflow
  // long before it.
  struct Case {
    int wait_ms;
    int attempt;
    std::int64_t want;
  } cases[] = {
      {500, 1, 0},     {500, 2, 500},      {500, 3, 1000},    {500, 5, 4000},
      {500, 7, 16000}, {500, 8, 30000},    {500, 100, 30000}, {0, 3, 0},
      {30000, 2, 30000}, {20000, 3, 30000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request::retryPauseMs(c.wait_ms, c.attempt), c.want)
        << c.wait_ms << " before attempt " << c.attempt;
  }
}

TEST(RetrySettingsTest, FiveHundredRetriedOnlyOnTheFirstTwoAttemptsWithOneLeft) {
  // Status alone does not decide: a 500 with another body is not retried, nor is a 503 with this
  // one.
  const char* passing = "x Internal Server Error";
  struct Case {
    const char* name;
    long status;
    int attempt;
    int attempts;
    const char* body;
    bool want;
  } cases[] = {
      {"first of five", 500, 1, 5, passing, true},
      {"second of five", 500, 2, 5, passing, true},
      {"third of five", 500, 3, 5, passing, false},
      {"second of twenty", 500, 2, 20, passing, true},
      {"third of twenty", 500, 3, 20, passing, false},
      {"the only attempt", 500, 1, 1, passing, false},
      {"the last of two", 500, 2, 2, passing, false},
      {"other body", 500, 1, 5, "oops", false},
      {"other status", 503, 1, 5, passing, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request::shouldRetryAttempt(c.status, c.attempt, c.attempts, c.body), c.want)
        << c.name;
  }
}

}  // namespace
