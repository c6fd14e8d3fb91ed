// Block arithmetic, reading the block cache file, and the progress line.
#include "obxdb/block_upload.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gtype/gtype.h"

namespace obxdb {
namespace {

// Compares block_upload's results with literal values, table by table. Blocks are numbered from 0,
// so a file of 11 blocks ends with block 10, and the bound 11 given to the cache parser is itself
// refused. The last test switches gtype::GlobalUserInfo to quiet and puts it back before it ends.
TEST(BlockArithmeticTest, CountsBlocksAndSizesTheLastOne) {
  struct Case {
    const char* name;
    std::int64_t size;
    std::int64_t count;
    std::int64_t last_length;
  };
  const Case cases[] = {
      {"one byte over 10 MiB", 10485761, 11, 1},
      {"exact multiple", 12 * 1048576, 12, 1048576},
      {"one byte under a multiple", 12 * 1048576 - 1, 12, 1048575},
      {"single byte", 1, 1, 1},
      {"beyond 32 bits", 5LL * 1024 * 1048576 + 7, 5 * 1024 + 1, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blockCount(c.size), c.count) << c.name;
    // The last block holds the remainder, or a full block if there is none: 10485761 is 10 *
    // 1048576 + 1, so block 10 holds 1 byte.
    EXPECT_EQ(blockLength(c.count - 1, c.size), c.last_length) << c.name;
    if (c.count > 1) {
      EXPECT_EQ(blockLength(c.count - 2, c.size), BlockSize) << c.name;
    }
  }
}

TEST(BlockCacheTest, KeepsValidNumbersOnceAndFlagsBlocksTheFileLacks) {
  struct Case {
    const char* name;
    std::string content;
    std::int64_t max_index;
    std::vector<std::int64_t> blocks;
    bool fits;
  };
  // Only spaces separate numbers, so in the damage row "5\n" is one token and is dropped like
  // "4a", leaving 1 and 6. Such tokens keep Fits true; a number of 11 or more clears it, yet the
  // valid numbers beside it stay.
  const Case cases[] = {
      {"as written by a run", "0 1 2 5 ", 11, {0, 1, 2, 5}, true},
      {"resumed run appends", "0 1 2 5 3 4 ", 11, {0, 1, 2, 5, 3, 4}, true},
      {"empty", "", 11, {}, true},
      {"spaces only", "   ", 11, {}, true},
      {"runs of spaces and no final space", "  3  7", 11, {3, 7}, true},
      {"last block number", "10 ", 11, {10}, true},
      {"duplicate counts once", "4 4 4 ", 11, {4}, true},
      {"damage is ignored", "x 1 -2 +3 4a 5\n 6 ", 11, {1, 6}, true},
      {"block past the end: the file was replaced", "0 1 11 ", 11, {0, 1}, false},
      {"number beyond 64 bits", "99999999999999999999999 2 ", 11, {2}, false},
  };
  for (const Case& c : cases) {
    BlockCache cache = parseBlockCache(c.content, c.max_index);
    EXPECT_EQ(cache.Blocks, c.blocks) << c.name;
    EXPECT_EQ(cache.Fits, c.fits) << c.name;
  }
}

TEST(ProgressTest, TruncatesThePercentage) {
  struct Case {
    std::int64_t uploadsize;
    std::int64_t size;
    std::string expected;
  };
  // 5242880 of 10485761 is just under 50%, so rounding would print 50 here.
  const Case cases[] = {
      {5242880, 10485761, "upload file /d/f bytes:5242880/10485761 [49%]"},
      {10485761, 10485761, "upload file /d/f bytes:10485761/10485761 [100%]"},
      {0, 12582912, "upload file /d/f bytes:0/12582912 [0%]"},
      {4 * 1048576, 12582912, "upload file /d/f bytes:4194304/12582912 [33%]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progressText("/d/f", c.uploadsize, c.size), c.expected) << c.expected;
  }
}

TEST(ProgressTest, RedrawsOverThePreviousTextAndStaysSilentUnderQuiet) {
  gtype::UserInfo saved = gtype::GlobalUserInfo;
  gtype::GlobalUserInfo.NoPrintMsg = false;
  testing::internal::CaptureStdout();
  std::string first = printProgress("", "/f", 0, 20);
  std::string second = printProgress(first, "/f", 10, 20);
  std::string out = testing::internal::GetCapturedStdout();
  // One backspace per byte of the first text, 30 here, returns to its start; the second text has
  // 32 bytes and covers it.
  EXPECT_EQ(out, "upload file /f bytes:0/20 [0%]" + std::string(first.size(), '\b') +
                     "upload file /f bytes:10/20 [50%]");
  EXPECT_EQ(second, "upload file /f bytes:10/20 [50%]");

  gtype::GlobalUserInfo.NoPrintMsg = true;
  testing::internal::CaptureStdout();
  std::string quiet = printProgress(second, "/f", 20, 20);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(quiet, "");
  // A failed EXPECT does not leave the test, so this restore still runs.
  gtype::GlobalUserInfo = saved;
}

}  // namespace
}  // namespace obxdb
