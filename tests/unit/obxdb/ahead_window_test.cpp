// Jobs in flight in order, within a window and a byte budget.
#include "obxdb/ahead_window.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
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
  std::vector<int> taken;
  while (!window.empty()) taken.push_back(window.take());
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 7}));
}

// A window of two whose first job, 0, stays unanswered until gate is set.
class StalledWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_AT_DEPTH_ONE();
    window.setWindow(2);
    std::shared_future<void> open = gate.get_future().share();
    ASSERT_TRUE(window.start([open] {
      open.wait();
      return 0;
    }));
  }

  AheadWindow<int> window;
  std::promise<void> gate;
  int started = 1;
};

// Answered jobs waiting for their turn leave room for more (up to HeldPerFlight times the
// window), unanswered ones do not: a stalled first job does not stop the ones behind it.
TEST_F(StalledWindowTest, LeavesRoomForMoreBehindIt) {
  // Each quick job is answered before the next is started, so only the stalled one counts.
  while (window.hasRoom() && started < 100) {
    const int n = started++;
    std::promise<void> answered;
    std::future<void> done = answered.get_future();
    ASSERT_TRUE(window.start([n, &answered] {
      answered.set_value();
      return n;
    }));
    done.wait();
    while (window.unanswered() > 1) std::this_thread::yield();  // the worker counts it down
  }
  EXPECT_EQ(static_cast<std::size_t>(started), AheadWindow<int>::HeldPerFlight * 2);
  gate.set_value();
  for (int n = 0; n < started; ++n) EXPECT_EQ(window.take(), n);
}

// While the first job stalls, the taking thread keeps starting jobs behind it as others
// finish (refill), up to what the window holds, and still takes the results in order.
TEST_F(StalledWindowTest, TakingItGoesOnStartingTheJobsBehindIt) {
  int refills = 0;
  bool opened = false;
  auto refill = [&] {
    ++refills;
    while (window.hasRoom()) {
      const int n = started++;
      ASSERT_TRUE(window.start([n] { return n; }));
    }
    // Every job the window holds is started: the stalled one may go on (or, so that a
    // window that never fills fails here rather than hangs, after many refills).
    if (!opened && (window.size() == AheadWindow<int>::HeldPerFlight * 2 || refills > 50)) {
      opened = true;
      gate.set_value();
    }
  };
  const auto [first, context] = window.takeWithContext(refill);
  EXPECT_EQ(first, 0);
  EXPECT_GE(refills, 1);
  EXPECT_EQ(static_cast<std::size_t>(started), AheadWindow<int>::HeldPerFlight * 2);
  for (int n = 1; n < started; ++n) EXPECT_EQ(window.take(), n);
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
