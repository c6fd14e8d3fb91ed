// Strict reading of what the service and our own files hold: numbers, dates, and names
// matched without regard to case.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace request {

// Decimal signed 64-bit integer with an optional '+' or '-'; nothing else allowed.
std::optional<std::int64_t> parseInt64(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC to seconds since 1970; rejects impossible dates.
std::optional<std::int64_t> parseFileDate(std::string_view text);

// True when a and b are the same ASCII text but for letter case (C locale): header names,
// listing keys, units. Lengths count, so a text may hold NUL bytes.
bool asciiEqualFold(std::string_view a, std::string_view b);

}  // namespace request
