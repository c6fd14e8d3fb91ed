// Strict parsing of the numbers and dates the service and our own files hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace request {

// Decimal signed 64-bit integer with an optional '+' or '-'; nothing else allowed.
std::optional<std::int64_t> parseInt64(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC to seconds since 1970; rejects impossible dates.
std::optional<std::int64_t> parseFileDate(std::string_view text);

}  // namespace request
