#include "request/bucket_name.h"

#include <gtest/gtest.h>

namespace {

TEST(BucketTest, OnlyNamesThatCannotReshapeTheUrl) {
  for (const char* ok : {"bk", "my-bucket_1.x", ""})
    EXPECT_TRUE(request::isSafeBucketName(ok)) << ok;
  for (const char* bad : {"a/b", "a@evil", "a:b", "..", ".", "a b", "a?", "a#b", "x%2F"}) {
    EXPECT_FALSE(request::isSafeBucketName(bad)) << bad;
  }
}

// A value that is not host[:port] would otherwise fail later, as a resolver error that does
// not name the variable, or reach another host than the one meant.
TEST(BucketTest, ServiceHostIsHostAndPortOnly) {
  for (const char* ok : {"kova.localhost", "kova.localhost:8480", "127.0.0.1:9000", "[::1]:8480",
                         "[::1]", "a-b_c.example:1", "host:65535"}) {
    EXPECT_TRUE(request::isServiceHost(ok)) << ok;
  }
  for (const char* bad : {"", "http://kova.localhost:8480", "kova.localhost/path",
                          "kova.localhost:8480/", "kova .localhost", " kova.localhost",
                          "kova.localhost:8480 ", "kova.localhost:", "kova.localhost:0",
                          "kova.localhost:65536", "kova.localhost:123456", "kova.localhost:80x",
                          ":8480", "kova.localhost:8480:1", "user@kova.localhost",
                          "kova.localhost?x", "kova.localhost#x", "[::1", "[]:80", "[::g]",
                          "[::1]x", "kova.localhost\t", "kova.localhost:-1"}) {
    EXPECT_FALSE(request::isServiceHost(bad)) << bad;
  }
}

}  // namespace
