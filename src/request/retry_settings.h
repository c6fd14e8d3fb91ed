// How requests are sent again and how long an attempt may wait, settable at run time:
// OBXTOOL_RETRIES, OBXTOOL_RETRY_WAIT_MS, OBXTOOL_CONNECT_TIMEOUT_S, OBXTOOL_STALL_TIMEOUT_S.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace request {

// Attempts per request, 1 to 100 (default 5).
int retryAttempts();
// The pause before the second attempt in ms, 0 to 30000 (default 0: at once).
int retryWaitMs();
// Seconds allowed to connect, 1 to 86400 (default: the build setting).
long connectTimeoutS();
// Seconds without a byte moving after which an attempt fails, 1 to 86400 (default: the
// build setting).
long stallTimeoutS();

// The longest pause between two attempts.
inline constexpr std::int64_t MaxRetryPauseMs = 30000;

// The pause before attempt (1 = the first) when the first retry waits wait_ms: none before
// the first, wait_ms before the second, doubled before each later one, never over
// MaxRetryPauseMs.
std::int64_t retryPauseMs(int wait_ms, int attempt);

// True when the answer of attempt out of attempts is sent again: a 500 answer that the
// retry rule takes as passing, on one of the first two attempts, with one attempt left.
bool shouldRetryAttempt(long status, int attempt, int attempts, std::string_view body);

// One of the settings: its variable, the whole numbers it takes, the value in use.
struct RetrySetting {
  const char* Name;
  int Least;
  int Most;
  long Used;
};

// The four settings with the value each request uses, for the warnings at start.
std::vector<RetrySetting> retrySettings();

}  // namespace request
