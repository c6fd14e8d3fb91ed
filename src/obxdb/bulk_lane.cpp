// The bulk lane's size: rounds of its bytes per second, and what each says.
#include "obxdb/bulk_lane.h"

#include <algorithm>

namespace obxdb {

void BulkLaneControl::beginRound(const Finished& job) {
  round_open_ = true;
  round_from_us_ = job.Started_us;
  round_waited_from_us_ = job.Waited_us;
  round_waited_at_us_ = job.At_us;
  round_bytes_ = 0;
  round_jobs_ = 0;
}

std::size_t BulkLaneControl::noteFinished(const Finished& job) {
  if (phase_ == Phase::Settled) return limit_;
  if (!job.Full || job.First) {
    // Short of work, what ran says nothing about the limit; and a thread's first job ran on
    // a new connection.
    round_open_ = false;
    return limit_;
  }
  if (!round_open_) beginRound(job);
  round_from_us_ = std::min(round_from_us_, job.Started_us);
  round_bytes_ += std::max<std::int64_t>(job.Bytes, 0);
  ++round_jobs_;
  if (round_jobs_ < std::max(MinRoundJobs, RoundJobsPerThread * limit_)) return limit_;
  const auto span_us = static_cast<double>(std::max<std::int64_t>(job.At_us - round_from_us_, 1));
  const double rate = static_cast<double>(round_bytes_) / span_us;
  const auto waited_us = static_cast<double>(job.Waited_us - round_waited_from_us_);
  const auto watched_us =
      static_cast<double>(std::max<std::int64_t>(job.At_us - round_waited_at_us_, 1));
  round_open_ = false;
  if (waited_us >= WaitShare * watched_us) endRound(rate);
  return limit_;
}

void BulkLaneControl::endRound(double rate) {
  if (phase_ == Phase::Settled) return;
  if (phase_ == Phase::Yardstick) {
    best_rate_ = std::max(best_rate_, rate);
    best_limit_ = limit_;
    if (++yardstick_rounds_ < YardstickRounds) return;
  } else if (rate < best_rate_ * ClimbGain) {
    limit_ = best_limit_;
    phase_ = Phase::Settled;
    return;
  } else {
    best_rate_ = rate;
    best_limit_ = limit_;
  }
  if (limit_ >= cap_) {
    phase_ = Phase::Settled;
    return;
  }
  phase_ = Phase::Climb;
  limit_ = std::min(cap_, limit_ * 2);
}

}  // namespace obxdb
