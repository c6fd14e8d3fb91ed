/*
 * Checks how a request's Host header and target are turned into a bucket and path segments, and
 * how Basic credentials are read. ParseAddress reports a refusal through a non-empty Error, and
 * ParseBasicAuth through a default-constructed result. JoinServerPath goes the other way, from
 * segments to a path.
 */
#include "service/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using service::Address;
using service::BasicCredentials;
using service::ParseAddress;
using service::ParseBasicAuth;
using service::UrlShape;

using Segments = std::vector<std::string>;

// The service host itself, in any letter case and with any port, means Management, and the bucket
// is the first path segment. A name in front of it means Data, and all of that name is the bucket,
// dots included. Segments are percent-decoded; a query and a final slash are dropped.
TEST(AddressTest, HostDecidesTheShapeAndTargetTheSegments) {
  struct Case {
    const char* host;
    const char* target;
    UrlShape shape;
    const char* bucket;
    Segments segments;
  } cases[] = {
      {"kova.localhost", "/bk/a/b.txt", UrlShape::Management, "bk", {"a", "b.txt"}},
      {"KOVA.Localhost:8480", "/bk/", UrlShape::Management, "bk", {}},
      {"bk.kova.localhost", "/", UrlShape::Data, "bk", {}},
      {"bk.kova.localhost:1", "/a%20b/c%25", UrlShape::Data, "bk", {"a b", "c%"}},
      {"my.bucket.kova.localhost", "/x", UrlShape::Data, "my.bucket", {"x"}},
      {"bk.kova.localhost", "/dir/", UrlShape::Data, "bk", {"dir"}},
      {"bk.kova.localhost", "/a?query=1", UrlShape::Data, "bk", {"a"}},
      {"bk.kova.localhost", "/caf%C3%A9", UrlShape::Data, "bk", {"caf\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    const Address got = ParseAddress(c.host, c.target, "kova.localhost");
    EXPECT_EQ(got.Error, "") << c.host << c.target;
    EXPECT_EQ(got.Shape, c.shape) << c.host << c.target;
    EXPECT_EQ(got.Bucket, c.bucket) << c.host << c.target;
    EXPECT_EQ(got.Segments, c.segments) << c.host << c.target;
  }
}

// Checks apply to decoded segments, so %2e%2e is refused just like "..". An encoded slash would
// put a separator inside one segment, and a zero byte would end the name early in C functions.
// "bkkova.localhost" ends in the service host's text but lacks the dot before it.
TEST(AddressTest, RefusesWhatCouldLeaveTheBucketOrIsNotOurs) {
  struct Case {
    const char* host;
    const char* target;
  } cases[] = {
      {"example.org", "/a"},
      {"bkkova.localhost", "/a"},
      {".kova.localhost", "/a"},
      {"kova.localhost", "/"},
      {"bk.kova.localhost", "a"},
      {"bk.kova.localhost", "/a//b"},
      {"bk.kova.localhost", "/a/../b"},
      {"bk.kova.localhost", "/./b"},
      {"bk.kova.localhost", "/%2e%2e/b"},
      {"bk.kova.localhost", "/a%2Fb"},
      {"bk.kova.localhost", "/a%00b"},
      {"bk.kova.localhost", "/a%4"},
      {"bk.kova.localhost", "/a%zz"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(ParseAddress(c.host, c.target, "kova.localhost").Error, "") << c.host << " " << c.target;
  }
}

// Segments are joined as they are, without encoding them again: "b c" keeps its space.
TEST(AddressTest, JoinsSegmentsBack) {
  EXPECT_EQ(service::JoinServerPath({}), "/");
  EXPECT_EQ(service::JoinServerPath({"a", "b c"}), "/a/b c");
}

// The scheme matches in any letter case and may be followed by several spaces. Only the first
// colon separates name and password, so a password such as "p:q" keeps its own, and an empty
// password is valid.
TEST(BasicAuthTest, DecodesOnlyTheBasicScheme) {
  struct Case {
    const char* header;
    BasicCredentials want;
  } cases[] = {
      {"Basic Yms6cHc=", {"bk", "pw", true}},
      {"basic   Yms6cHc=", {"bk", "pw", true}},
      {"Basic Yms6cDpx", {"bk", "p:q", true}},
      {"Basic Yms6", {"bk", "", true}},
      {"Bearer Yms6cHc=", {}},
      {"Basic", {}},
      {"Basic Ymtwdw==", {}},
      {"Basic not-base64", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseBasicAuth(c.header), c.want) << c.header;
}

}  // namespace
