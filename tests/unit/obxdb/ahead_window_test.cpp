// Jobs in flight in order, within a window and a byte budget.
#include "obxdb/ahead_window.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>


namespace obxdb {
namespace {

TEST(ByteBudgetTest, ClaimsOnlyWhatIsFreeAndGetsItBack) {
  ByteBudget budget(10);
  {
    BudgetShare six = claimBytes(budget, 6);
    EXPECT_EQ(six.Bytes, 6);
    EXPECT_EQ(claimBytes(budget, 5).Bytes, 0);  // 4 left: refused, nothing taken
    BudgetShare four = claimBytes(budget, 4);
    EXPECT_EQ(four.Bytes, 4);
    EXPECT_EQ(budget.Free.load(), 0);
    EXPECT_EQ(claimBytes(budget, 0).Bytes, 0);
    BudgetShare moved = std::move(six);
    EXPECT_EQ(budget.Free.load(), 0);  // moving keeps the bytes taken once
    moved = BudgetShare();
    EXPECT_EQ(budget.Free.load(), 6);
  }
  EXPECT_EQ(budget.Free.load(), 10);
}

// A build or environment of depth 1 never goes ahead; these need a window over one.
#define SKIP_AT_DEPTH_ONE() \
  if (pipelineDepth() <= 1) GTEST_SKIP() << "depth 1 keeps every window at one"

TEST(AheadWindowTest, TakesInTheOrderStartedWithinTheWindow) {
  SKIP_AT_DEPTH_ONE();
  AheadWindow<int> window;
  window.setWindow(3);
  int started = 0;
  while (window.hasRoom()) {
    const int n = started++;
    ASSERT_TRUE(window.start([n] {
      // Later jobs finish first: the order taken must not follow.
      std::this_thread::sleep_for(std::chrono::milliseconds(3 - n));
      return n;
    }));
  }
  EXPECT_EQ(started, 3);
  window.startReady(7);
  EXPECT_FALSE(window.hasRoom());
  std::vector<int> taken;
  while (!window.empty()) taken.push_back(window.take());
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 7}));
}

TEST(AheadWindowTest, AWindowOfOneRunsEachJobOnTheTakingThreadWhenTaken) {
  AheadWindow<std::thread::id> window;
  window.setWindow(1);
  bool ran = false;
  window.start([&ran] {
    ran = true;
    return std::this_thread::get_id();
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(window.take(), std::this_thread::get_id());
  EXPECT_TRUE(ran);

  if (pipelineDepth() <= 1) return;
  window.setWindow(2);
  ASSERT_TRUE(window.runsAhead());
  window.start([] { return std::this_thread::get_id(); });
  EXPECT_NE(window.take(), std::this_thread::get_id());
}

TEST(AheadWindowTest, BytesHeldUntilTakenBoundTheJobsStarted) {
  SKIP_AT_DEPTH_ONE();
  ByteBudget budget(10);
  AheadWindow<int> window(&budget);
  window.setWindow(8);
  EXPECT_TRUE(window.start([] { return 1; }, 6));
  EXPECT_FALSE(window.start([] { return 2; }, 5));  // refused, not queued
  EXPECT_TRUE(window.start([] { return 3; }, 0));
  EXPECT_TRUE(window.start([] { return 4; }, 4));
  EXPECT_EQ(window.size(), 3u);
  EXPECT_EQ(budget.Free.load(), 0);
  EXPECT_EQ(window.take(), 1);
  EXPECT_EQ(budget.Free.load(), 6);
  window.clear();
  EXPECT_EQ(budget.Free.load(), 10);
}

}  // namespace
}  // namespace obxdb
