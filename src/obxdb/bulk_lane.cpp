// The bulk lane's size: rounds of its bytes per second, and what each says.
#include "obxdb/bulk_lane.h"

#include <algorithm>

namespace obxdb {

void BulkLaneControl::beginRound(const Finished& job) {
  round_from_us_ = job.At_us;
  round_waited_from_us_ = job.Waited_us;
  round_bytes_ = 0;
  round_us_ = 0;
  round_jobs_ = 0;
}

std::size_t BulkLaneControl::noteFinished(const Finished& job) {
  if (phase_ == Phase::Settled) return limit_;
  if (!job.Full) {
    // Short of work: what ran says nothing about the limit.
    round_from_us_ = -1;
    return limit_;
  }
  if (round_from_us_ < 0) {
    beginRound(job);
    return limit_;
  }
  if (job.First) return limit_;
  round_bytes_ += std::max<std::int64_t>(job.Bytes, 0);
  round_us_ += std::max<std::int64_t>(job.Took_us, 1);
  ++round_jobs_;
  if (round_jobs_ < std::max(MinRoundJobs, RoundJobsPerThread * limit_)) return limit_;
  const double rate = static_cast<double>(limit_) * static_cast<double>(round_bytes_) /
                      static_cast<double>(round_us_);
  const auto wall_us = static_cast<double>(std::max<std::int64_t>(job.At_us - round_from_us_, 1));
  const auto waited_us = static_cast<double>(job.Waited_us - round_waited_from_us_);
  beginRound(job);
  if (waited_us >= WaitShare * wall_us) endRound(rate);
  return limit_;
}

void BulkLaneControl::endRound(double rate) {
  if (phase_ == Phase::Settled) return;
  if (phase_ == Phase::Climb && rate < best_rate_ * ClimbGain) {
    limit_ = best_limit_;
    phase_ = Phase::Settled;
    return;
  }
  best_rate_ = rate;
  best_limit_ = limit_;
  if (limit_ >= cap_) {
    phase_ = Phase::Settled;
    return;
  }
  phase_ = Phase::Climb;
  limit_ = std::min(cap_, limit_ + std::max<std::size_t>(1, limit_ / 2));
}

}  // namespace obxdb
