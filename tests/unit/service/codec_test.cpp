/*
 * Checks the service's text codecs: Base64 both ways, decimal numbers, UTF-8 validation and MD5.
 * The decoders are strict, so an input with anything left over is refused as a whole instead of
 * being read in part. Base64 decoding is checked first against fixed texts and then against the
 * encoder.
 */
#include "service/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using service::Base64Decode;
using service::Base64Encode;
using service::IsValidUtf8;
using service::ParseDecimal;

// Each value has only one accepted spelling. "YQ==" gives "a"; "YR==" would give the same byte if
// its unused low bits were ignored, so those bits must be zero.
TEST(Base64Test, DecodesOnlyStrictPaddedText) {
  struct Case {
    const char* name;
    std::string text;
    // An empty text decodes to an empty string, which is a success and differs from nullopt.
    std::optional<std::string> want;
  } cases[] = {
      {"empty", "", std::string()},
      {"two pads", "YQ==", std::string("a")},
      {"one pad", "YWI=", std::string("ab")},
      {"no pad", "YWJj", std::string("abc")},
      {"credentials", "Yms6cHc=", std::string("bk:pw")},
      {"binary", "AP8A", std::string("\0\xff\0", 3)},
      {"url alphabet", "-_8=", std::nullopt},
      {"missing padding", "YQ", std::nullopt},
      {"pad in the middle", "YQ==YQ==", std::nullopt},
      {"pad then data", "YQ=x", std::nullopt},
      {"three pads", "Y===", std::nullopt},
      {"whitespace", "YW Jj", std::nullopt},
      {"line feed", "YWJj\n", std::nullopt},
      {"stray bits after the last byte", "YR==", std::nullopt},
      {"stray bits after two bytes", "YWJ=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.text), c.want) << c.name;
}

// Lengths 1 to 300 go through all three padding forms. As 7 and 256 share no factor, the steps of
// 7 also reach all 256 byte values.
TEST(Base64Test, EncodingRoundTripsEveryLength) {
  std::string data;
  for (int i = 0; i < 300; ++i) {
    data += static_cast<char>(i * 7);
    EXPECT_EQ(Base64Decode(Base64Encode(data)), data) << i;
  }
}

// One sign may lead the digits, and nothing else may surround them. 9223372036854775808 is one
// past the maximum and is refused.
TEST(DecimalTest, WholeTextWithinInt64) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.want) << c.text;
}

// A longer form than needed is refused, because C0 AF would be a second spelling of "/" that a
// search for that byte misses. ED A0 80 would be the surrogate U+D800. F4 8F BF BF is U+10FFFF,
// the last code point, and F4 90 80 80 would be the one after it.
TEST(Utf8Test, OnlyWellFormedShortestForms) {
  struct Case {
    const char* name;
    std::string text;
    bool want;
  } cases[] = {
      {"ascii", "plain-name.txt", true},
      {"empty", "", true},
      {"two bytes", "caf\xC3\xA9", true},
      {"three bytes", "\xE6\x97\xA5\xE6\x9C\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation", "a\x80", false},
      {"latin-1 byte", "caf\xE9", false},
      {"cut short at the end", "\xE6\x97", false},
      {"cut short by ascii", "\xE6\x97x", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false},
      {"surrogate half", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"ff byte", "\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.want) << c.name;
}

TEST(Md5Test, HexOfKnownInputs) {
  EXPECT_EQ(service::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  // Feeding the text in two pieces must give the same digest as hashing it at once, so state has
  // to carry over between Update calls.
  service::Md5 running;
  running.Update("hello ", 6);
  running.Update("world", 5);
  EXPECT_EQ(running.HexDigest(), service::Md5Hex("hello world"));
  EXPECT_TRUE(service::IsLowerHex32("5eb63bbbe01eeed093cb22bb8f5acdc3"));
  EXPECT_FALSE(service::IsLowerHex32("5EB63BBBE01EEED093CB22BB8F5ACDC3"));
  // One digit short: 31 instead of 32.
  EXPECT_FALSE(service::IsLowerHex32("5eb63bbbe01eeed093cb22bb8f5acdc"));
}

}  // namespace
