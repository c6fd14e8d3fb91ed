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

}  // namespace
