// The run-time settings of the retry loop and of an attempt's time limits.
#include "request/retry_settings.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "gtype/decimal.h"
#include "request/retry.h"

namespace request {

namespace {

// The environment's value when it is a whole number from least to most, else fallback.
// Read once per variable, before any worker asks: the static is set on first use.
long wholeFromEnv(const char* name, long least, long most, long fallback) {
  const char* from_env = std::getenv(name);
  if (from_env == nullptr) return fallback;
  const std::optional<long> value = gtype::ParseDecimal<long>(from_env);
  if (!value || *value < least || *value > most) return fallback;
  return *value;
}

constexpr int MaxAttempts = 100;
constexpr long MaxTimeoutS = 86400;

}  // namespace

int retryAttempts() {
  static const int attempts = static_cast<int>(wholeFromEnv("OBXTOOL_RETRIES", 1, MaxAttempts, 5));
  return attempts;
}

int retryWaitMs() {
  static const int wait_ms =
      static_cast<int>(wholeFromEnv("OBXTOOL_RETRY_WAIT_MS", 0, MaxRetryPauseMs, 0));
  return wait_ms;
}

long connectTimeoutS() {
  static const long seconds =
      wholeFromEnv("OBXTOOL_CONNECT_TIMEOUT_S", 1, MaxTimeoutS, OBXTOOL_CONNECT_TIMEOUT_S);
  return seconds;
}

long stallTimeoutS() {
  static const long seconds =
      wholeFromEnv("OBXTOOL_STALL_TIMEOUT_S", 1, MaxTimeoutS, OBXTOOL_STALL_TIMEOUT_S);
  return seconds;
}

std::int64_t retryPauseMs(int wait_ms, int attempt) {
  if (attempt < 2 || wait_ms <= 0) return 0;
  std::int64_t pause = wait_ms;
  for (int i = 2; i < attempt && pause < MaxRetryPauseMs; ++i) pause *= 2;
  return std::min(pause, MaxRetryPauseMs);
}

bool shouldRetryAttempt(long status, int attempt, int attempts, std::string_view body) {
  // The rule counts attempts left out of five: more than three left means the first two.
  return attempt < attempts && attempt <= 2 && shouldRetry(status, 5, body);
}

std::vector<RetrySetting> retrySettings() {
  return {
      {"OBXTOOL_RETRIES", 1, MaxAttempts, retryAttempts()},
      {"OBXTOOL_RETRY_WAIT_MS", 0, static_cast<int>(MaxRetryPauseMs), retryWaitMs()},
      {"OBXTOOL_CONNECT_TIMEOUT_S", 1, static_cast<int>(MaxTimeoutS), connectTimeoutS()},
      {"OBXTOOL_STALL_TIMEOUT_S", 1, static_cast<int>(MaxTimeoutS), stallTimeoutS()},
  };
}

}  // namespace request
