// Pure pieces of addressing: path encoding, header names, number and date parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace request {

// Percent-encodes a server path so that the service decodes exactly its bytes: every
// byte but letters, digits, '/', '-', '.', '_' and '~' becomes "%XX".
std::string percentEncodePath(std::string_view path);

// "x-kova-automkdir" -> "X-Kova-Automkdir": first letter and every letter after '-' upper
// case, all others lower case.
std::string canonicalHeaderKey(std::string_view name);

// True when a 500 answer met with n attempts left is worth sending again.
bool shouldRetry(long status, int n, std::string_view body);

// Decimal signed 64-bit integer with an optional '+' or '-'; nothing else allowed.
std::optional<std::int64_t> parseInt64(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC to seconds since 1970; rejects impossible dates.
std::optional<std::int64_t> parseFileDate(std::string_view text);

// Seconds since 1970 for a UTC calendar date and time (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d);

// Standard Base64 (RFC 4648) with padding.
std::string base64Encode(std::string_view data);

// MD5 of data as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view data);

// True when the bucket name can stand in a host label and a path segment unchanged.
bool isSafeBucketName(std::string_view name);

}  // namespace request
