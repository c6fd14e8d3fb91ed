// Base64 and MD5 through libcrypto: the authorization header and the content digest.
#include "request/digest.h"

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace request {

std::string base64Encode(std::string_view data) {
  // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a closing
  // NUL, hence the extra byte: 4 input bytes need 8 + 1 = 9.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  // The returned count leaves out the NUL, so this trims it; empty input gives an empty string.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

namespace {

std::string hexDigest(std::string_view data, const EVP_MD* kind) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, kind, nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string md5Hex(std::string_view data) { return hexDigest(data, EVP_md5()); }

std::string sha256Hex(std::string_view data) { return hexDigest(data, EVP_sha256()); }

}  // namespace request
