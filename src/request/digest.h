// Base64 and MD5 through libcrypto: the authorization header and the content digest.
#pragma once

#include <string>
#include <string_view>

namespace request {

// Standard Base64 (RFC 4648) with padding.
std::string base64Encode(std::string_view data);

// MD5 of data as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view data);

}  // namespace request
