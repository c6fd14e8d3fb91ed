/*
 * Checks that paths are cleaned by their text alone, with ".." stopping at the root, and that
 * single bytes from 0x80 up come out as two-byte UTF-8.
 */
#include "main/cli.h"

#include <gtest/gtest.h>

namespace {

TEST(CliTest, CleansAbsolutePathsLexically) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},           {"///", "/"},       {"/a/b/", "/a/b"},   {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},    {"/..", "/"},       {"/a//b", "/a/b"},   {"/a/b/..", "/a"},
      {"/tmp/x/.", "/tmp/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(obxmain::cleanPath(c.in), c.want) << c.in;
}

TEST(CliTest, HighBytesPrintAsLatin1CodePoints) {
  EXPECT_EQ(obxmain::byteAsText('x'), "x");
  // The top two bits, 3, go into 0xC0 and the low six, 0x29, into 0x80.
  EXPECT_EQ(obxmain::byteAsText(0xE9), "\xC3\xA9");
  EXPECT_EQ(obxmain::byteAsText(0x80), "\xC2\x80");
  EXPECT_EQ(obxmain::byteAsText(0xFF), "\xC3\xBF");
}

}  // namespace
