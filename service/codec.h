// Byte codecs the protocol uses: MD5 in hex, Base64, decimal numbers.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace service {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Running MD5 digest; HexDigest() gives 32 lower-case hex digits and ends it.
class Md5 {
 public:
  Md5();
  void Update(const void* data, std::size_t size);
  std::string HexDigest();

 private:
  MdCtxPtr ctx_;
};

// MD5 of a whole byte string as 32 lower-case hex digits.
std::string Md5Hex(std::string_view data);

// Standard Base64 (RFC 4648) with padding.
std::string Base64Encode(std::string_view data);
// Strict decoding: padding required, no whitespace; nullopt on any fault.
std::optional<std::string> Base64Decode(std::string_view text);

// A decimal integer with an optional sign, within int64; nullopt otherwise.
std::optional<std::int64_t> ParseDecimal(std::string_view text);

// True when text is well-formed UTF-8: shortest forms only, no surrogate
// halves, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// True for exactly 32 lower-case hex digits.
bool IsLowerHex32(std::string_view text);

}  // namespace service
