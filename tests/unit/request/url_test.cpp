#include "request/url.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using request::canonicalHeaderKey;
using request::parseFileDate;
using request::parseInt64;
using request::percentEncodePath;
using request::shouldRetry;

TEST(UrlTest, EncodesEveryByteButTheSafeSet) {
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  } cases[] = {
      {"plain", "/dir/a-b_c.d~e", "/dir/a-b_c.d~e"},
      {"space", "/a b", "/a%20b"},
      {"question and hash", "/a?b#c", "/a%3Fb%23c"},
      {"percent and quote", "/100%\"", "/100%25%22"},
      {"utf8", "/\xC3\xA9t\xC3\xA9", "/%C3%A9t%C3%A9"},
      {"control bytes", std::string("/a\x01\x7F", 4), "/a%01%7F"},
      {"plus stays decodable", "/a+b", "/a%2Bb"},
      {"root", "/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEncodePath(c.path), c.want) << c.name;
}

TEST(UrlTest, CanonicalHeaderNames) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"x-kova-automkdir", "X-Kova-Automkdir"}, {"content-type", "Content-Type"},
      {"Content-MD5", "Content-Md5"},           {"RANGE", "Range"},
      {"folder", "Folder"},                     {"x-list-iter", "X-List-Iter"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(RetryTest, OnlyEarly500sWithTheTextAfterTheFirstByteAreSentAgain) {
  const std::string page = "<html><title>500 Internal Server Error</title></html>";
  struct Case {
    const char* name;
    long status;
    int n;
    std::string body;
    bool want;
  } cases[] = {
      {"first attempt, html page", 500, 5, page, true},
      {"second attempt", 500, 4, page, true},
      {"third attempt is returned", 500, 3, page, false},
      {"text at offset 0", 500, 5, "Internal Server Error", false},
      {"text first at 0 and again later", 500, 5, "Internal Server Error x Internal Server Error",
       false},
      {"no text", 500, 5, "boom", false},
      {"other status", 503, 5, page, false},
      {"text at offset 1", 500, 5, " Internal Server Error", true},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldRetry(c.status, c.n, c.body), c.want) << c.name;
}

TEST(ParseTest, Int64AcceptsOnlySignedDecimalInRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"+5", 5},
      {"-100", -100},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"12abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt64(c.text), c.want) << c.text;
}

TEST(ParseTest, FileDateIsStrictUtcTimestamp) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"1970-01-01T00:01:40Z", 100},
      {"2020-09-13T12:26:40Z", 1600000000},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2020-02-30T00:00:00Z", std::nullopt},
      {"2020-09-13T24:00:00Z", std::nullopt},
      {"2020-09-13T12:26:60Z", std::nullopt},
      {"2020-09-13 12:26:40Z", std::nullopt},
      {"2020-09-13T12:26:40", std::nullopt},
      {"2020-9-13T12:26:40Z", std::nullopt},
      {"2020-13-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFileDate(c.text), c.want) << c.text;
}

TEST(EncodingTest, Base64AndMd5MatchKnownVectors) {
  EXPECT_EQ(request::base64Encode("bk:pw"), "Yms6cHc=");
  EXPECT_EQ(request::base64Encode(""), "");
  EXPECT_EQ(request::base64Encode("ab"), "YWI=");
  EXPECT_EQ(request::md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(request::md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(BucketTest, OnlyNamesThatCannotReshapeTheUrl) {
  for (const char* ok : {"bk", "my-bucket_1.x", ""}) EXPECT_TRUE(request::isSafeBucketName(ok)) << ok;
  for (const char* bad : {"a/b", "a@evil", "a:b", "..", ".", "a b", "a?", "a#b", "x%2F"}) {
    EXPECT_FALSE(request::isSafeBucketName(bad)) << bad;
  }
}

}  // namespace
