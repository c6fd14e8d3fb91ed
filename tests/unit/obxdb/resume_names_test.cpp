/*
 * Checks how names for a download's temporary file and block cache are derived from the file's own
 * name. The suffix is appended while the result fits the name limit; past it, a prefix and the
 * SHA-256 of the name take the name's place, so that the suffix still tells the two kinds apart.
 * The path helpers apply this to the last component alone.
 */
#include "obxdb/resume_names.h"

#include <gtest/gtest.h>

#include <string>

#include "obxdb/paths.h"
#include "request/digest.h"

namespace {

TEST(ResumeNamesTest, KeepsTheDescribedNameWhileItFitsAndAShortOneAfter) {
  const std::string at_limit(243, 'a');  // 243 + 12 = 255
  const std::string over(244, 'a');
  const std::string over_digest =
      obxdb::ShortResumePrefix + request::sha256Hex(over) + obxdb::TempSuffix;
  struct Case {
    const char* name;
    std::string file;
    const char* suffix;
    // The limit covers name and suffix together: 244 + 8 = 252 fits in 255 but 244 + 12 = 256 does
    // not, and "abcdefgh" with ".kovadat" makes 16, over the small limit of 14.
    std::size_t name_max;
    std::string want;
  } cases[] = {
      {"short", "a.txt", obxdb::TempSuffix, 255, "a.txt.tem.kovadat"},
      {"temp at the limit", at_limit, obxdb::TempSuffix, 255, at_limit + ".tem.kovadat"},
      {"temp one over", over, obxdb::TempSuffix, 255, over_digest},
      {"cache still fits", over, obxdb::BlockCacheSuffix, 255, over + ".kovadat"},
      {"small limit", "abcdefgh", obxdb::BlockCacheSuffix, 14,
       obxdb::ShortResumePrefix + request::sha256Hex("abcdefgh") + ".kovadat"},
  };
  for (const Case& c : cases) {
    const std::string got = obxdb::resumeFileName(c.file, c.suffix, c.name_max);
    EXPECT_EQ(got, c.want) << c.name;
    // Every walk must take a short name for one of the program's own files.
    EXPECT_TRUE(obxdb::isReservedLocalName(got)) << c.name;
  }
  // Prefix, 64 hex digits and suffix: 87 characters, however long the file's name is.
  EXPECT_EQ(over_digest.size(), 11u + 64u + 12u);
}

TEST(ResumeNamesTest, ShortNamesOfDifferentFilesDiffer) {
  // The two names differ only in their last byte, so shortening by cutting off the end would give
  // both the same file.
  const std::string a(250, 'a');
  std::string b = a;
  b.back() = 'b';
  EXPECT_NE(obxdb::resumeFileName(a, obxdb::TempSuffix, 255),
            obxdb::resumeFileName(b, obxdb::TempSuffix, 255));
  // The published digest of "abc" anchors sha256Hex() itself, since the other expectations are
  // computed with it.
  EXPECT_EQ(request::sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ResumeNamesTest, PathBesideKeepsTheFolder) {
  EXPECT_EQ(obxdb::downloadTempPath("/tmp/x.bin"), "/tmp/x.bin.tem.kovadat");
  // 245 + 8 = 253 stays within 255, and 245 + 12 = 257 does not.
  const std::string long_name(245, 'n');  // fits with ".kovadat", not with ".tem.kovadat"
  EXPECT_EQ(obxdb::downloadTempPath("/tmp/" + long_name),
            "/tmp/" + obxdb::resumeFileName(long_name, obxdb::TempSuffix, 255));
  EXPECT_EQ(obxdb::blockCachePath("/tmp/" + long_name), "/tmp/" + long_name + ".kovadat");
}

}  // namespace
