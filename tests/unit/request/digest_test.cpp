/*
 * Compares the Base64 and MD5 helpers with fixed results, covering empty input and Base64 text
 * that needs one pad character.
 */
#include "request/digest.h"

#include <gtest/gtest.h>

namespace {

TEST(EncodingTest, Base64AndMd5MatchKnownVectors) {
  EXPECT_EQ(request::base64Encode("bk:pw"), "Yms6cHc=");
  EXPECT_EQ(request::base64Encode(""), "");
  EXPECT_EQ(request::base64Encode("ab"), "YWI=");
  EXPECT_EQ(request::md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(request::md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
