/*
 * Checks the path encoder and the header name normaliser, both of which work on single bytes.
 */
#include "request/url.h"

#include <gtest/gtest.h>

namespace {

using request::canonicalHeaderKey;
using request::percentEncodePath;

// The slash is kept because it separates the path's parts. A percent sign is always encoded, so a
// path must not be passed through twice. "+" becomes %2B because some decoders read a bare plus as
// a space.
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

// The first letter and each letter after a hyphen become capitals and the rest small, so
// differently written names end up equal.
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

}  // namespace
