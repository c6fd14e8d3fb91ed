// Strict reading of what the service and our own files hold: numbers, dates, and names
// matched without regard to case.
#include "request/parse.h"

#include <strings.h>
#include <time.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "gtype/decimal.h"

namespace request {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The date's fixed shape: a digit wherever the pattern has 'd', the pattern's byte elsewhere.
// strptime alone would also take shorter fields and leading blanks.
bool hasDateShape(std::string_view text) {
  constexpr std::string_view pattern = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == 'd' ? !isDigit(text[i]) : text[i] != pattern[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> parseInt64(std::string_view text) {
  return gtype::ParseDecimal<std::int64_t>(text, gtype::DecimalSign::PlusOrMinus);
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::int64_t> parseFileDate(std::string_view text) {
  if (!hasDateShape(text)) return std::nullopt;
  const std::string copy(text);
  std::tm read{};
  const char* end = strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%SZ", &read);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm normalises its argument: a field it had to move (30 February, second 60) was
  // no real date.
  std::tm normal = read;
  const std::time_t seconds = timegm(&normal);
  if (normal.tm_year != read.tm_year || normal.tm_mon != read.tm_mon ||
      normal.tm_mday != read.tm_mday || normal.tm_hour != read.tm_hour ||
      normal.tm_min != read.tm_min || normal.tm_sec != read.tm_sec) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(seconds);
}

}  // namespace request
