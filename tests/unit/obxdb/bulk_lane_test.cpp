// The bulk lane's size against simulated links: where each connection has a limit of its
// own, where the link is full, and where the lane runs short of work.
#include "obxdb/bulk_lane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace obxdb {
namespace {

constexpr std::int64_t MiB = 1048576;

// How long one 1 MiB job takes with `running` jobs of the lane at once, in us.
using JobTime = std::function<std::int64_t(std::size_t running)>;

struct Climb {
  std::vector<std::size_t> limits;  // the limit after each job, in order
  std::size_t last = 0;
};

// Feeds `jobs` jobs through the control as a full lane finishes them, `running` at once:
// each ends took_us(running) after its start, so one ends every took_us / running. The
// command waits for the lane all the while unless `waits` is false. Each new limit adds
// threads whose first job starts the round again, as a new connection's does.
Climb feed(BulkLaneControl& control, int jobs, const JobTime& took_us, bool waits = true) {
  Climb climb;
  std::size_t threads = control.limit();
  std::size_t first_jobs_left = threads;
  std::int64_t now_us = 0;
  for (int i = 0; i < jobs; ++i) {
    const std::size_t running = control.limit();
    BulkLaneControl::Finished job;
    job.Bytes = MiB;
    const std::int64_t took = took_us(running);
    now_us += took / static_cast<std::int64_t>(running);
    job.Started_us = now_us - took;
    job.At_us = now_us;
    job.Waited_us = waits ? now_us : 0;
    job.Full = true;
    job.First = first_jobs_left > 0;
    if (job.First) --first_jobs_left;
    const std::size_t limit = control.noteFinished(job);
    if (limit > threads) {
      first_jobs_left += limit - threads;
      threads = limit;
    }
    climb.limits.push_back(limit);
  }
  climb.last = control.limit();
  return climb;
}

std::size_t highest(const Climb& climb) {
  return *std::max_element(climb.limits.begin(), climb.limits.end());
}

TEST(BulkLaneControlTest, ClimbsWhileMoreAtOnceMoveMoreAndGoesBackWhereTheyStop) {
  struct Case {
    const char* name;
    std::size_t start;
    std::size_t cap;
    JobTime took_us;
    std::size_t settles_at;
    std::size_t highest_tried;
  };
  const std::vector<Case> cases = {
      // Each connection carries its own 1 GB/s and the link has room for all: up to the cap.
      {"connection-limited", 2, 16, [](std::size_t) { return 1000; }, 16, 16},
      // The link is full with two: more only take longer each, so it returns to two after
      // one try.
      {"link full at two", 2, 16, [](std::size_t n) { return static_cast<std::int64_t>(500 * n); },
       2, 4},
      // Room for four: eight at once take as long in all as four.
      {"link full at four", 2, 16,
       [](std::size_t n) {
         return static_cast<std::int64_t>(1000 * std::max<std::size_t>(n, 4) / 4);
       },
       4, 8},
      // A gain under a quarter (a fifth here) is not worth the connections.
      {"small gain", 2, 16,
       [](std::size_t n) { return n <= 2 ? 1000 : 1000 * static_cast<std::int64_t>(n) * 10 / 24; },
       2, 4},
      // A long link's round trip already gave the most: nothing is tried.
      {"starts at the cap", 16, 16, [](std::size_t) { return 1000; }, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BulkLaneControl control(c.start, c.cap);
    const Climb climb = feed(control, 400, c.took_us);
    EXPECT_EQ(climb.last, c.settles_at);
    EXPECT_EQ(highest(climb), c.highest_tried);
    EXPECT_TRUE(control.settled());
  }
}

TEST(BulkLaneControlTest, ALaneShortOfWorkOrNotWaitedForTeachesNothing) {
  const JobTime constant = [](std::size_t) { return 1000; };
  // The command never waits for the lane (something else holds it back): however well more
  // at once would seem to do, it stays where it started.
  BulkLaneControl not_waited(2, 16);
  const Climb climb = feed(not_waited, 400, constant, false);
  EXPECT_EQ(highest(climb), 2u);
  EXPECT_FALSE(not_waited.settled());

  // Jobs that find the lane short of work, however fast, never make it climb; one in every
  // round voids it.
  BulkLaneControl gaps(2, 16);
  std::int64_t now_us = 0;
  for (int i = 0; i < 200; ++i) {
    now_us += 500;
    gaps.noteFinished({MiB, now_us - 1000, now_us, now_us, i % 3 != 2, false});
  }
  EXPECT_EQ(gaps.limit(), 2u);
}

TEST(BulkLaneControlTest, TheFirstJobsOfNewThreadsAreLeftOut) {
  // Their connections start cold and they are slow. Inside a round, they would make the
  // yardstick low, so that more at once on a link full with two would look like a gain.
  BulkLaneControl cold(2, 16);
  std::size_t threads = 2;
  std::size_t cold_left = 2;
  std::int64_t now_us = 0;
  for (int i = 0; i < 400; ++i) {
    const bool first = cold_left > 0;
    if (first) --cold_left;
    const std::int64_t took_us = static_cast<std::int64_t>(500 * cold.limit()) * (first ? 8 : 1);
    now_us += took_us / static_cast<std::int64_t>(cold.limit());
    const std::size_t limit =
        cold.noteFinished({MiB, now_us - took_us, now_us, now_us, true, first});
    if (limit > threads) {
      cold_left += limit - threads;
      threads = limit;
    }
  }
  EXPECT_EQ(cold.limit(), 2u);
  EXPECT_EQ(threads, 4u);

  // Past its first job a connection may still be in slow start: the first round at the
  // start is slower than the link. The yardstick is the better of two rounds, so a link
  // full with two does not seem to gain from four.
  BulkLaneControl warming(2, 16);
  int finished = 0;
  const Climb climb = feed(warming, 400, [&](std::size_t n) {
    return static_cast<std::int64_t>(500 * n) * (++finished <= 6 ? 3 : 1);
  });
  EXPECT_EQ(climb.last, 2u);
}

}  // namespace
}  // namespace obxdb
