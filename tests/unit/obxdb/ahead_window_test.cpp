// Jobs in flight in order, within a window and a byte budget.
#include "obxdb/ahead_window.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "request/round_trip.h"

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

TEST(ReadWindowTest, StartsSmallOverASlowLinkAndStaysAtOneLocally) {
  struct Case {
    const char* name;
    std::size_t depth;
    std::int64_t round_trip_us;
    std::size_t window, cap;
  };
  const Case cases[] = {
      {"20 ms: one read streaming, one more per 8 ms", 16, 20000, 4, 16},
      {"50 ms", 16, 50000, 8, 16},
      {"2 ms", 16, 2000, 2, 16},
      {"50 ms, depth 4", 4, 50000, 4, 4},
      {"round trip not known", 16, request::UnknownRoundTrip, 2, 16},
      {"loopback", 16, 300, 1, 1},
      {"depth 1", 1, 20000, 1, 1},
  };
  for (const Case& c : cases) {
    ReadWindow w = startReadWindow(c.depth, c.round_trip_us);
    EXPECT_EQ(w.Window, c.window) << c.name;
    EXPECT_EQ(w.Cap, c.cap) << c.name;
  }
}

// The windows after each answer of a recorded series: bodies of `body_us` that begin every
// `step_us`, `at_once` of them together, then the round trip `gap_us` before the next group.
std::vector<std::size_t> windowsFor(ReadWindow w, int answers, std::int64_t body_us,
                                    std::int64_t step_us, int at_once, std::int64_t gap_us) {
  std::vector<std::size_t> seen;
  std::int64_t begin = 0;
  for (int i = 0; i < answers; ++i) {
    noteBody(w, BodySpan{begin, begin + body_us});
    seen.push_back(w.Window);
    begin += (i + 1) % at_once == 0 ? gap_us : step_us;
  }
  return seen;
}

TEST(ReadWindowTest, GrowsWhileTheLinkWaitsAndGivesBackWhenBodiesPileUp) {
  // 20 ms round trip, 3 ms per 1 MiB body: the answers of each window arrive together and
  // the link then stands idle for a round trip. Once the answers show the idle time the
  // window doubles per answer, up to the cap.
  ReadWindow slow = startReadWindow(12, 20000);
  slow.Window = 2;
  EXPECT_EQ(windowsFor(slow, 6, 3000, 100, 2, 20000),
            (std::vector<std::size_t>{2, 2, 4, 8, 12, 12}));
  // Bodies back to back: the link is busy and no body waits on another; the window holds.
  ReadWindow tiled = startReadWindow(16, 20000);
  tiled.Window = 7;
  EXPECT_EQ(windowsFor(tiled, 6, 3000, 3000, 1, 3000),
            (std::vector<std::size_t>{7, 7, 7, 7, 7, 7}));
  // Bodies of 15 ms starting every 3 ms stream five deep: one read fewer at each answer
  // while the latest answers show three or more at once.
  ReadWindow piled = startReadWindow(16, 20000);
  piled.Window = 10;
  EXPECT_EQ(windowsFor(piled, 12, 15000, 3000, 1, 3000),
            (std::vector<std::size_t>{10, 10, 10, 10, 10, 9, 8, 7, 6, 5, 4, 3}));
  // On loopback the answers never make it grow.
  ReadWindow local = startReadWindow(16, 250);
  EXPECT_EQ(windowsFor(local, 6, 300, 10, 1, 200), (std::vector<std::size_t>(6, 1)));
}

// A link whose bodies share its rate, as TCP streams do: a read sent at t starts to answer
// at t + round_trip_us, and the bodies arriving at once split the rate evenly; body_us is
// one body's time alone. Reads are taken in order once complete, and the window (fixed at
// `fixed` when not 0) decides how many are sent then. Steps of 10 microseconds.
struct Simulated {
  std::int64_t total_us = 0;
  std::size_t last_window = 0;
};

Simulated simulate(std::int64_t round_trip_us, std::int64_t body_us, int reads, std::size_t fixed) {
  constexpr std::int64_t kStep = 10;
  ReadWindow w = startReadWindow(16, round_trip_us);
  if (fixed != 0) w.Window = w.Cap = fixed;
  struct Read {
    std::int64_t begin_us;
    double left_us;  // of the body alone
    std::int64_t end_us = -1;
  };
  std::deque<Read> in_flight;
  int sent = 0;
  int taken = 0;
  std::int64_t now = 0;
  while (taken < reads) {
    while (in_flight.size() < w.Window && sent < reads) {
      in_flight.push_back({now + round_trip_us, static_cast<double>(body_us)});
      ++sent;
    }
    now += kStep;
    int streaming = 0;
    for (const Read& r : in_flight) streaming += r.end_us < 0 && r.begin_us < now;
    for (Read& r : in_flight) {
      if (r.end_us >= 0 || r.begin_us >= now) continue;
      r.left_us -= static_cast<double>(kStep) / streaming;
      if (r.left_us <= 0) r.end_us = now;
    }
    while (!in_flight.empty() && in_flight.front().end_us >= 0) {
      noteBody(w, BodySpan{in_flight.front().begin_us, in_flight.front().end_us});
      in_flight.pop_front();
      ++taken;
    }
  }
  return {now, w.Window};
}

TEST(ReadWindowTest, FillsTheLinkAndNeverDoesWorseThanOneAtATime) {
  struct Case {
    const char* name;
    std::int64_t round_trip_us, body_us;
    std::size_t least_window, most_window;
  };
  const Case cases[] = {
      // 1 MiB bodies: 3 ms is about 2.8 Gbit/s, 8 ms 1 Gbit/s, 80 ms 100 Mbit/s.
      {"20 ms, fast", 20000, 3000, 7, 16},
      {"50 ms, fast", 50000, 500, 16, 16},
      // Bodies sent together end together here, and the link then waits a round trip for
      // the next ones: only a long window keeps it busy.
      {"100 ms, 100 Mbit/s", 100000, 80000, 2, 16},
      {"2 ms, 1 Gbit/s", 2000, 8000, 2, 4},
      {"1 ms, fast", 1000, 300, 4, 16},
      {"loopback", 200, 300, 1, 1},
  };
  for (const Case& c : cases) {
    const Simulated one = simulate(c.round_trip_us, c.body_us, 64, 1);
    const Simulated grown = simulate(c.round_trip_us, c.body_us, 64, 0);
    // Everything sent at once: a round trip, then the link busy throughout. The window
    // must win at least two thirds of what separates one at a time from that.
    const std::int64_t best_us = c.round_trip_us + 64 * c.body_us;
    EXPECT_LE(grown.total_us, one.total_us) << c.name;
    if (c.most_window > 1) {
      EXPECT_LE(grown.total_us, best_us + (one.total_us - best_us) / 3) << c.name;
    }
    EXPECT_GE(grown.last_window, c.least_window) << c.name;
    EXPECT_LE(grown.last_window, c.most_window) << c.name;
  }
}

}  // namespace
}  // namespace obxdb
