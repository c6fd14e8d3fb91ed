// Base64, MD5 and SHA-256 through libcrypto: the authorization header, the content digest
// and the names of the resume files that must be short.
#pragma once

#include <string>
#include <string_view>

namespace request {

// Standard Base64 (RFC 4648) with padding.
std::string base64Encode(std::string_view data);

// MD5 of data as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view data);

// SHA-256 of data as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace request
