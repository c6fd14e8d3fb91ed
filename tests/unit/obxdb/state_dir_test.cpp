/*
 * Checks that the key for an upload's saved state is stable for the same source and destination
 * and differs when one of the parts does. Each case is compared with the others through a set of
 * keys.
 */
#include "obxdb/state_dir.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(StateDirTest, KeyDiffersForEverySourceAndDestination) {
  struct Case {
    const char* root;
    const char* bucket;
    const char* cluster;
    const char* host;
    const char* server_path;
  } cases[] = {
      {"/data", "bk", "KOVA-MY", "kova.localhost:8480", "/backup"},
      {"/data2", "bk", "KOVA-MY", "kova.localhost:8480", "/backup"},
      {"/data", "bk2", "KOVA-MY", "kova.localhost:8480", "/backup"},
      {"/data", "bk", "KOVA-MY", "kova.localhost:8481", "/backup"},
      {"/data", "bk", "KOVA-MY", "kova.localhost:8480", "/backup2"},
      // Parts are ended, not joined: moving a byte from one to the next changes the key.
      {"/dat", "abk", "KOVA-MY", "kova.localhost:8480", "/backup"},
  };
  std::set<std::string> keys;
  // In the last case "/dat" + "abk" joins to the same "/databk" as "/data" + "bk", so plain
  // concatenation would give both one key.
  for (const Case& c : cases) {
    const std::string key = obxdb::uploadStateKey(c.root, c.bucket, c.cluster, c.host,
                                                  c.server_path);
    EXPECT_EQ(key.size(), 7u + 64u) << c.root;
    EXPECT_EQ(key.rfind("upload-", 0), 0u) << c.root;
    // A second call with the same parts must give the same key, or a later run could not find its
    // state.
    EXPECT_EQ(key, obxdb::uploadStateKey(c.root, c.bucket, c.cluster, c.host, c.server_path));
    keys.insert(key);
  }
  // The set drops duplicates, so its size equals the number of cases only if no two keys collide.
  EXPECT_EQ(keys.size(), std::size(cases));
}

}  // namespace
