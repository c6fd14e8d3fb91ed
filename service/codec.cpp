// Byte codecs the protocol uses: MD5 in hex, Base64, decimal numbers.
#include "service/codec.h"

#include <stdexcept>

#include "src/gtype/decimal.h"

namespace service {

// Converts bytes to the text forms the service exchanges and checks text that comes in. An Md5
// object holds a running digest: the constructor starts it, Update may be called many times, and
// HexDigest finishes it, so it comes last and once; Md5Hex does that whole sequence for a single
// string. Base64Decode accepts one spelling per byte string, the one Base64Encode writes. Bad text
// is reported as nullopt or false, but a digest that cannot start throws.
Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("cannot start an MD5 digest");
  }
}

void Md5::Update(const void* data, std::size_t size) {
  EVP_DigestUpdate(ctx_.get(), data, size);
}

std::string Md5::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string Md5Hex(std::string_view data) {
  Md5 md5;
  md5.Update(data.data(), data.size());
  return md5.HexDigest();
}

namespace {

// A character's index here is its six-bit value; base64Value is the inverse, so the two must
// change together.
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts to unsigned char matter: where char is signed, a byte such as 0xFF would widen to
    // a negative number and push v >> 18 past the alphabet.
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                       static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (data.size() - i == 1) {
    // One byte fills two digits, the second padded with four zero bits: "M" (0x4D) gives 19 and
    // 16, so "TQ==".
    const unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (data.size() - i == 2) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                       static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Empty text passes this test, skips the loop and decodes to an empty string.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts in the last group only; a '=' anywhere else reaches base64Value and is
    // refused there.
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (pad == 1 && text[i + 2] == '=') {
      return std::nullopt;  // "x=y=" style
    }
    unsigned v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int d = base64Value(text[i + k]);
      if (d < 0) {
        return std::nullopt;
      }
      v |= static_cast<unsigned>(d) << (18 - 6 * k);
    }
    // The bits below the last byte must be zero: one text per byte string.
    if ((pad == 2 && (v & 0xFFFFu) != 0) || (pad == 1 && (v & 0xFFu) != 0)) {
      // "TQ==" gives v = 0x4D0000 and passes; "TR==" gives 0x4D1000, which would decode to the
      // same byte, and is refused.
      return std::nullopt;
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 255);
    if (pad < 1) out += static_cast<char>(v & 255);
  }
  return out;
}

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  return gtype::ParseDecimal<std::int64_t>(text, gtype::DecimalSign::PlusOrMinus);
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int length = 0;
    std::uint32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      // Leads 0xC0 and 0xC1 are already excluded, so two-byte forms need no check for being
      // shortest.
      length = 2, point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, point = lead & 0x07u;
    } else {
      return false;  // a continuation byte, an overlong two-byte lead, or past U+10FFFF
    }
    if (text.size() - i < static_cast<std::size_t>(length)) {
      return false;
    }
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0u) != 0x80u) {
        return false;
      }
      point = (point << 6) | (next & 0x3Fu);
    }
    // Lead ranges alone let some bad forms through: E0 80 80 gives 0, below 0x800; ED A0 80 gives
    // the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    const std::uint32_t shortest = length == 3 ? 0x800 : 0x10000;
    if ((length > 2 && point < shortest) || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) {
      return false;
    }
    i += static_cast<std::size_t>(length);
  }
  return true;
}

// Upper case is refused, which matches what Md5::HexDigest writes.
bool IsLowerHex32(std::string_view text) {
  if (text.size() != 32) {
    return false;
  }
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace service
