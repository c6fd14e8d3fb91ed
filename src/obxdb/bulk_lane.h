// How many large bodies move at once: the bulk lane's size, found by measuring its bytes
// per second from the size the link's round trip suggests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace obxdb {

// The number of large bodies (range reads, whole-file PUTs) in flight at once. The round
// trip alone cannot tell what pays: through a local proxy one connection carried 1.3 GB/s and
// four took a 64 MiB file down in 29 ms where two took 42, while over a 2.4 ms round trip at
// 1 Gbit/s two already fill the link and four overflowed its queue. So the size starts where
// the round trip puts it and climbs while the lane's bytes per second climb with it:
//
// - The measure is the bytes of a round's jobs over the time from the first of them to
//   start to the last to end, on the clock: what the lane delivered. Rates from each job's
//   own time (the limit times a job's bytes over the time it took) promised 149 MB/s of
//   three streams over a 125 MB/s link, where the clock saw 99; and timed from the end of
//   the job before the round, four streams seemed to carry up to 162, the bytes of the
//   jobs already under way counted as if they had come within the round. Timed from the
//   first start, a round of k jobs at a limit of n spans about k / n + 1 jobs' time, the
//   same share at every limit, since a round's jobs grow with the limit.
// - A round is RoundJobsPerThread jobs per thread of the limit, at least MinRoundJobs, all
//   finished while the lane was full (as many running as the limit, or jobs waiting): a job
//   that finds the lane short of work voids the round, since it tells nothing about more at
//   once. The first job of each thread starts the round again: its connection was new, and
//   a round with a thread still on its way to its first answer measures the old limit.
// - A round counts only when the command waited for the lane's results for WaitShare of
//   its time or more: otherwise something else holds it back (on loopback the main thread
//   writing the blocks), and more at once would only hold more bytes.
// - The best of the first YardstickRounds rounds is the yardstick: the first of them still
//   carries the connections' slow start. Then the limit doubles, and the next round must
//   beat the best by ClimbGain to keep it; else the limit goes back to the best and stays
//   there. Doubling, because a round of a few jobs is rough: over the 1 ms link, where
//   nothing more could be had, rounds at two and at three went from 88 to 131 MB/s, while
//   where each connection is the limit twice as many move nearly twice as much.
// - Nothing climbs from the cap: over a long link the round trip already gives the most.
// Not thread safe: the lane calls it under its own lock.
class BulkLaneControl {
 public:
  BulkLaneControl(std::size_t start, std::size_t cap)
      : cap_(cap < 1 ? 1 : cap), limit_(start < 1 ? 1 : (start > cap_ ? cap_ : start)) {
    if (limit_ >= cap_) phase_ = Phase::Settled;
  }

  std::size_t limit() const { return limit_; }
  bool settled() const { return phase_ == Phase::Settled; }

  // A job of the lane finished. Returns the limit from now.
  struct Finished {
    std::int64_t Bytes = 0;       // what it moved
    std::int64_t Started_us = 0;  // when it started, on the steady clock
    std::int64_t At_us = 0;       // when it ended
    // How long the command had waited for the lane's results until then, in all.
    std::int64_t Waited_us = 0;
    bool Full = false;   // the lane ran as many as its limit, or had jobs waiting
    bool First = false;  // the first job of its thread
  };
  std::size_t noteFinished(const Finished& job);

  static constexpr std::size_t RoundJobsPerThread = 2;
  static constexpr std::size_t MinRoundJobs = 4;
  static constexpr std::size_t YardstickRounds = 2;
  // Through the proxy at 0.25 ms four streams took a 64 MiB file down in 29 ms where two
  // took 42 (1.45 times the rate), eight in 27.
  static constexpr double ClimbGain = 1.25;
  static constexpr double WaitShare = 0.25;

 private:
  enum class Phase { Yardstick, Climb, Settled };
  void endRound(double rate);
  void beginRound(const Finished& job);

  std::size_t cap_;
  std::size_t limit_;
  Phase phase_ = Phase::Yardstick;
  bool round_open_ = false;
  std::int64_t round_from_us_ = 0;  // the earliest start of the round's jobs
  std::int64_t round_waited_from_us_ = 0;
  std::int64_t round_waited_at_us_ = 0;  // when round_waited_from_us_ was read
  std::int64_t round_bytes_ = 0;
  std::size_t round_jobs_ = 0;
  std::size_t yardstick_rounds_ = 0;
  double best_rate_ = 0;
  std::size_t best_limit_ = 1;
};

}  // namespace obxdb
