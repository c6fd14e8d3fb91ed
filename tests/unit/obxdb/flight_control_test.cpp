// The controller of requests in flight against simulated links and services.
#include "obxdb/flight_control.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace obxdb {
namespace {

// What one job costs when started with `in_flight` jobs out (itself included), in us.
using ServiceTime = std::function<std::int64_t(std::size_t in_flight)>;

struct SimResult {
  std::size_t last_limit = 0;
  std::size_t held_limit = 0;  // the median limit over the second half of the jobs
  std::size_t highest_limit = 0;
  std::int64_t elapsed_us = 0;
};

// Runs jobs through the controller as a window does: kept full up to the limit, taken in
// the order started, each done its service time after its start.
SimResult simulate(FlightController& control, int jobs, const ServiceTime& service) {
  std::deque<std::int64_t> done_at;
  std::int64_t now = 0;
  SimResult result;
  std::vector<std::size_t> limits;
  for (int taken = 0; taken < jobs; ++taken) {
    if (taken >= jobs / 2) limits.push_back(control.limit());
    while (done_at.size() < control.limit()) {
      control.noteStart(now);
      done_at.push_back(now + service(done_at.size() + 1));
    }
    result.highest_limit = std::max(result.highest_limit, control.limit());
    now = std::max(now, done_at.front());
    done_at.pop_front();
    control.noteTaken(0, now);
  }
  result.last_limit = control.limit();
  std::sort(limits.begin(), limits.end());
  result.held_limit = limits.empty() ? result.last_limit : limits[limits.size() / 2];
  result.elapsed_us = now;
  return result;
}

// Loopback on two cores, where each job more in flight costs every job (threads,
// connections): sixteen at once took 1.35 times as long as one at a time for a tree of
// small files, as measured before the controller.
std::int64_t contention(std::size_t in_flight) {
  const auto n = static_cast<double>(in_flight);
  return static_cast<std::int64_t>(100 * n * (1 + 0.35 * (n - 1) / 15));
}

// Cases: a long link where only more in flight helps; a service with 16 workers, past
// which more only queue; loopback where each job more in flight costs every job (threads,
// connections), so one at a time is fastest.
TEST(FlightControllerTest, FindsTheLimitThatPaysAndGivesBackWhatDoesNot) {
  struct Case {
    const char* name;
    ServiceTime service;
    std::size_t least, most;
  };
  const Case cases[] = {
      {"20 ms round trip", [](std::size_t) { return std::int64_t{20000}; }, 96, 128},
      {"16 workers, 1 ms each",
       [](std::size_t n) {
         return static_cast<std::int64_t>(1000 * std::max<double>(1, static_cast<double>(n) / 16));
       },
       12, 48},
      {"contention", contention, 1, 4},
  };
  for (const Case& c : cases) {
    FlightController control(128);
    const SimResult r = simulate(control, 20000, c.service);
    // The limit held, not where the last probe happened to leave it: a probe down from the
    // cap lasts a round and comes back.
    EXPECT_GE(r.held_limit, c.least) << c.name;
    EXPECT_LE(r.held_limit, c.most) << c.name;
  }
}

// Against one job at a time, on each of those services, the controller's run of the same
// jobs takes at most 5 % longer than one at a time: its startup at eight in flight and
// the probes down cost a few rounds.
TEST(FlightControllerTest, NeverMuchSlowerThanOneAtATime) {
  const ServiceTime services[] = {
      [](std::size_t) { return std::int64_t{500}; },
      contention,
      [](std::size_t n) { return static_cast<std::int64_t>(100 * static_cast<double>(n)); },
  };
  for (const ServiceTime& service : services) {
    FlightController one(1);
    FlightController control(128);
    const std::int64_t alone = simulate(one, 5000, service).elapsed_us;
    const std::int64_t controlled = simulate(control, 5000, service).elapsed_us;
    EXPECT_LE(static_cast<double>(controlled), 1.05 * static_cast<double>(alone)) << service(4);
  }
}

// A window that never fills (fewer jobs waiting than the limit) gives no reason to raise
// the limit; a pause with nothing taken does not count as a slow round.
TEST(FlightControllerTest, NoGrowthWithoutWorkAndNoBackOffAcrossAPause) {
  FlightController control(128);
  std::int64_t now = 0;
  for (int i = 0; i < 2000; ++i) {
    control.noteStart(now);
    now += 1000;
    control.noteTaken(0, now);  // one in flight at a time, whatever the limit
  }
  EXPECT_EQ(control.limit(), FlightController::StartLimit);

  FlightController paused(128);
  const SimResult before =
      simulate(paused, 3000, [](std::size_t) { return std::int64_t{20000}; });
  const std::size_t limit = paused.limit();
  // A pause of a second (a multipart upload on the main thread), then the same link.
  paused.noteStart(before.elapsed_us + 1000000);
  paused.noteTaken(0, before.elapsed_us + 1000000 + 20000);
  EXPECT_GE(paused.limit(), limit);
}

// The command's first HEAD tells the link before any round: the first round starts higher
// by one for each SeedRoundTripPerGrowth_us of its round trip, up to where a long round
// would have grown it; a round trip under that step, an unknown one, or a seed after a
// round began, changes nothing.
TEST(FlightControllerTest, ALongFirstRoundTripSparesTheFirstRound) {
  const std::size_t grown = FlightController::StartLimit * FlightController::LongRoundGrowth;
  const std::int64_t step = FlightController::SeedRoundTripPerGrowth_us;
  struct Case {
    std::int64_t round_trip_us;
    bool after_a_start;
    std::size_t cap, limit;
  };
  const Case cases[] = {
      {40000, false, 256, grown},
      {FlightController::LongRound_us, false, 256, grown},
      {40000, false, 32, 32},
      {16 * step - 1, false, 256, FlightController::StartLimit * 15},
      {5000, false, 256, FlightController::StartLimit * 8},
      {2 * step - 1, false, 256, FlightController::StartLimit},
      {900, false, 256, FlightController::StartLimit},
      {std::numeric_limits<std::int64_t>::max(), false, 256, FlightController::StartLimit},
      {40000, true, 256, FlightController::StartLimit},
  };
  for (const Case& c : cases) {
    FlightController control(c.cap);
    if (c.after_a_start) control.noteStart(0);
    control.seedRoundTrip(c.round_trip_us);
    EXPECT_EQ(control.limit(), std::min(c.cap, c.limit)) << c.round_trip_us << " " << c.after_a_start;
  }
}

}  // namespace
}  // namespace obxdb
