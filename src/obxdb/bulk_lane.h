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
// - The measure is the lane's rate as its jobs show it: the limit times the bytes of a
//   round's jobs over the time those jobs took, each timed from its start to its end. Where
//   one more body at once costs the others nothing (a connection's own limit), the jobs
//   take as long as before and the rate grows with the limit; where the link is full they
//   take longer in proportion, and it does not.
// - A round is RoundJobsPerThread jobs per thread of the limit, at least MinRoundJobs, all
//   finished while the lane was full (as many running as the limit, or jobs waiting): a job
//   that finds the lane short of work voids the round, since it tells nothing about more at
//   once. A thread's first job is not counted: its connection was new and started slow.
// - A round counts only when the command waited for the lane's results for WaitShare of
//   its time or more: otherwise something else holds it back (on loopback the main thread
//   writing the blocks), and more at once would only hold more bytes. There the jobs even
//   seemed to get faster with more at once, as the service's caches and the processor
//   warmed up, and the lane had climbed to nine for nothing.
// - The first round is the yardstick. Then the limit grows by half (at least one) and the
//   next round must beat the best by ClimbGain to keep it; else the limit goes back to the
//   best and stays there.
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
    std::int64_t Bytes = 0;    // what it moved
    std::int64_t Took_us = 0;  // from its start to its end
    std::int64_t At_us = 0;    // when it ended, on the steady clock
    // How long the command had waited for the lane's results until then, in all.
    std::int64_t Waited_us = 0;
    bool Full = false;   // the lane ran as many as its limit, or had jobs waiting
    bool First = false;  // the first job of its thread
  };
  std::size_t noteFinished(const Finished& job);

  static constexpr std::size_t RoundJobsPerThread = 2;
  static constexpr std::size_t MinRoundJobs = 4;
  // Through the proxy at 0.25 ms the second and third streams each gained a quarter or
  // more, the fourth a tenth, the sixth nothing.
  static constexpr double ClimbGain = 1.1;
  static constexpr double WaitShare = 0.25;

 private:
  enum class Phase { Yardstick, Climb, Settled };
  void endRound(double rate);
  void beginRound(const Finished& job);

  std::size_t cap_;
  std::size_t limit_;
  Phase phase_ = Phase::Yardstick;
  std::int64_t round_from_us_ = -1;  // -1: no round open
  std::int64_t round_waited_from_us_ = 0;
  std::int64_t round_bytes_ = 0;
  std::int64_t round_us_ = 0;
  std::size_t round_jobs_ = 0;
  double best_rate_ = 0;
  std::size_t best_limit_ = 1;
};

}  // namespace obxdb
