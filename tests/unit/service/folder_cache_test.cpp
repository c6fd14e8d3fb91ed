/*
 * Checks a cache of sorted folder names, kept under a folder key and handed back only while the
 * caller's stamp equals the one stored with them. A fill takes two steps, StartRead for a ticket
 * and FinishRead with that ticket, so a change reported in between can cancel it. No cache is
 * shared between tests. The last test covers a separate rule: how old a stamp must be to count as
 * settled.
 */
#include "service/folder_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using service::FolderCache;
using service::FolderKey;
using service::FolderStamp;
using service::SortedNames;

SortedNames names(std::vector<std::string> list) {
  return std::make_shared<const std::vector<std::string>>(std::move(list));
}

constexpr FolderStamp kStamp{1'000'000'123, 1'000'000'123, 4096, 2};

// Returns the pointer it stored. Shared pointers compare by address, so a test can check that Find
// gives back this very list and not an equal copy.
SortedNames readInto(FolderCache& cache, FolderKey key, SortedNames list, FolderStamp stamp = kStamp) {
  cache.FinishRead(cache.StartRead(key), stamp, list);
  return list;
}

TEST(FolderCacheTest, KeepsNamesWhileTheStampMatches) {
  FolderCache cache;
  const auto kept = readInto(cache, {1, 2}, names({"a", "b"}));
  EXPECT_EQ(cache.Find({1, 2}, kStamp), kept);
  EXPECT_EQ(cache.Find({1, 3}, kStamp), nullptr);
  FolderStamp moved = kStamp;
  moved.Links = 3;
  EXPECT_EQ(cache.Find({1, 2}, moved), nullptr);
  EXPECT_EQ(cache.Find({1, 2}, kStamp), nullptr) << "a mismatch drops the names";
}

TEST(FolderCacheTest, AChangeDuringTheReadKeepsNothing) {
  struct Case {
    const char* name;
    void (*change)(FolderCache&, FolderKey);
    bool kept;
  } cases[] = {
      {"no change", [](FolderCache&, FolderKey) {}, true},
      {"that folder", [](FolderCache& c, FolderKey k) { c.Forget(k); }, false},
      {"another folder", [](FolderCache& c, FolderKey) { c.Forget({9, 9}); }, true},
      {"every folder", [](FolderCache& c, FolderKey) { c.ForgetAll(); }, false},
  };
  for (const auto& c : cases) {
    FolderCache cache;
    const FolderKey key{1, 2};
    const auto ticket = cache.StartRead(key);
    // The change lands between ticket and finish. Forgetting {9, 9} leaves the ticket for {1, 2}
    // good, while forgetting {1, 2} or everything voids it.
    c.change(cache, key);
    cache.FinishRead(ticket, kStamp, names({"a"}));
    EXPECT_EQ(cache.Find(key, kStamp) != nullptr, c.kept) << c.name;
  }
}

TEST(FolderCacheTest, TheLeastRecentlyUsedGoesFirst) {
  FolderCache cache;
  // Fills the cache exactly to its limit, so one more folder pushes one out. The key {0, 100} used
  // for that is new only while kMaxFolders is at most 100.
  for (std::uint64_t i = 0; i < FolderCache::kMaxFolders; ++i) {
    readInto(cache, {0, i}, names({"x"}));
  }
  ASSERT_NE(cache.Find({0, 0}, kStamp), nullptr);  // now the most recently used
  readInto(cache, {0, 100}, names({"y"}));
  EXPECT_NE(cache.Find({0, 0}, kStamp), nullptr);
  EXPECT_EQ(cache.Find({0, 1}, kStamp), nullptr);
  EXPECT_NE(cache.Find({0, 100}, kStamp), nullptr);
}

TEST(FolderCacheTest, NamesOverTheBudgetAreNotKept) {
  FolderCache cache;
  // One name more than kMaxBytes / 64, at 64 bytes each, puts the text alone above kMaxBytes.
  std::vector<std::string> big(FolderCache::kMaxBytes / 64 + 1, std::string(64, 'n'));
  readInto(cache, {1, 1}, names(big));
  EXPECT_EQ(cache.Find({1, 1}, kStamp), nullptr);
}

TEST(FolderCacheTest, StampSettledOnlyWellBeforeNow) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  // Times are in nanoseconds. A ctime with a fraction is settled 1 s later but not 10 ms later;
  // one on a whole second is not settled after 1 s, but is after 4 s.
  struct Case {
    const char* name;
    std::int64_t ctime_ns;
    std::int64_t now_ns;
    bool settled;
  } cases[] = {
      {"fine stamp long ago", 100 * kSecond + 5, 101 * kSecond, true},
      {"fine stamp just now", 100 * kSecond + 5, 100 * kSecond + 10'000'000, false},
      {"whole seconds, 1 s ago", 100 * kSecond, 101 * kSecond, false},
      {"whole seconds, 4 s ago", 100 * kSecond, 104 * kSecond, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::StampSettled({0, c.ctime_ns, 0, 0}, c.now_ns), c.settled) << c.name;
  }
}

}  // namespace
