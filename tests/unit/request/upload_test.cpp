// The header sets of the upload requests and the tolerated-answer test.
#include "request/upload.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace request {
namespace {

// Each header list is compared as a whole, order included. An empty content-type opens every list,
// and a digest, where asked for, closes it. A time of 0 means no time and leaves the mtime header
// out, while a negative time is sent with its sign.
TEST(UploadHeadersTest, OrderAndOptionalMembersFollowTheProtocol) {
  // MD5 of "abc" per RFC 1321's test suite.
  const std::string abc_md5 = "900150983cd24fb0d6963f7d28e17f72";
  // The digest of zero bytes, which an empty file has to carry instead of leaving the header out.
  const std::string empty_md5 = "d41d8cd98f00b204e9800998ecf8427e";
  struct Case {
    const char* name;
    // Filled while the table is set up, so the header functions have all run before the first
    // comparison.
    HeaderList built;
    HeaderList expected;
  };
  // The x-kova-multi-length header has two meanings: the length of the whole file when initiating,
  // and the length of one block when uploading. For putBlockHeaders("a", 1, 10, false) the 1
  // becomes that length and the 10 the part id. Ids may be 0, as the digest case shows. Only the
  // whole-file and initiate requests carry automkdir and overwrite; the block and complete
  // requests go without them.
  const Case cases[] = {
      {"whole file, no time, no digest",
       uploadFileHeaders("abc", 0, false),
       {{"content-type", ""}, {"x-kova-automkdir", "true"}, {"x-kova-overwrite", "true"}}},
      {"whole file, negative time keeps its sign, digest last",
       uploadFileHeaders("abc", -86400, true),
       {{"content-type", ""},
        {"x-kova-automkdir", "true"},
        {"x-kova-overwrite", "true"},
        {"x-kova-meta-local-mtime", "-86400"},
        {"content-md5", abc_md5}}},
      {"empty whole file still gets the digest of zero bytes",
       uploadFileHeaders("", 1600000000, true),
       {{"content-type", ""},
        {"x-kova-automkdir", "true"},
        {"x-kova-overwrite", "true"},
        {"x-kova-meta-local-mtime", "1600000000"},
        {"content-md5", empty_md5}}},
      {"initiate carries the file length and the time, never a digest",
       createBigFileHeaders(10485761, 1600000000),
       {{"content-type", ""},
        {"x-kova-automkdir", "true"},
        {"x-kova-overwrite", "true"},
        {"x-kova-multi-disorder", "true"},
        {"x-kova-multi-stage", "initiate"},
        {"x-kova-multi-length", "10485761"},
        {"x-kova-meta-local-mtime", "1600000000"}}},
      {"initiate without a time",
       createBigFileHeaders(12582912, 0),
       {{"content-type", ""},
        {"x-kova-automkdir", "true"},
        {"x-kova-overwrite", "true"},
        {"x-kova-multi-disorder", "true"},
        {"x-kova-multi-stage", "initiate"},
        {"x-kova-multi-length", "12582912"}}},
      {"last block of 1 byte",
       putBlockHeaders("a", 1, 10, false),
       {{"content-type", ""},
        {"x-kova-multi-disorder", "true"},
        {"x-kova-multi-stage", "upload"},
        {"x-kova-part-id", "10"},
        {"x-kova-multi-length", "1"}}},
      {"block with digest",
       putBlockHeaders("abc", 3, 0, true),
       {{"content-type", ""},
        {"x-kova-multi-disorder", "true"},
        {"x-kova-multi-stage", "upload"},
        {"x-kova-part-id", "0"},
        {"x-kova-multi-length", "3"},
        {"content-md5", abc_md5}}},
      {"complete",
       completeHeaders(),
       {{"content-type", ""}, {"x-kova-multi-disorder", "true"}, {"x-kova-multi-stage", "complete"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
}

// The first occurrence decides, and it must lie at offset 1 or later. One leading space is enough
// to make the text count, but a body that starts with it does not count even when the text comes
// again further on. An empty body or a text cut short holds no occurrence at all.
TEST(UploadAnswerTest, ToleratedTextCountsOnlyAfterTheFirstByte) {
  struct Case {
    const char* name;
    std::string body;
    bool expected;
  };
  const std::string text = "file or folder already exists";
  const Case cases[] = {
      {"after other text", "{\"error\":\"" + text + "\"}", true},
      {"right after the first byte", " " + text, true},
      {"at the very start", text, false},
      {"at the start and again later", text + " / " + text, false},
      {"absent", "conflict", false},
      {"empty body", "", false},
      {"cut short", "x file or folder already exis", false},
  };
  for (const Case& c : cases) EXPECT_EQ(holdsAfterFirstByte(c.body, text), c.expected) << c.name;
}

}  // namespace
}  // namespace request
