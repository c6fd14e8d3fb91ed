// The controller of requests in flight: rounds of measured throughput, and what each says.
#include "obxdb/flight_control.h"

#include <algorithm>
#include <limits>

#include "obxdb/pipeline.h"
#include "request/request.h"

namespace obxdb {

namespace {

// Growth over the best rate that shows the limit still held the work back: the share by
// which BBR's startup decides that the pipe is not full yet.
constexpr double kStartupGrowth = 1.25;
constexpr int kFlatRoundsToLeaveStartup = 2;
// A probe upwards must gain this much to be kept; one downwards may lose this much.
constexpr double kProbeUpGain = 1.05;
constexpr double kProbeDownLoss = 0.97;
// Work per job from which two rounds count as different mixes of jobs.
constexpr double kMixChange = 1.5;
// Rounds held between probes.
constexpr int kHoldRounds = 4;

}  // namespace

void FlightController::beginRound(std::int64_t now_us) {
  round_start_us_ = now_us;
  last_event_us_ = now_us;
  taken_ = 0;
  work_ = 0;
  peak_ = in_flight_;
}

void FlightController::setLimit(std::size_t limit) {
  limit = std::clamp<std::size_t>(limit, 1, cap_);
  // A probe is measured a round after its change, once the jobs started under the old
  // limit are out of the way; startup, like BBR's, measures at once and pays for a doubling
  // that came a round early only with a round at the higher limit.
  if (limit != limit_ && phase_ != Phase::Startup) settle_ = true;
  limit_ = limit;
}

void FlightController::noteStart(std::int64_t now_us) {
  ++in_flight_;
  if (round_start_us_ < 0) beginRound(now_us);
  peak_ = std::max(peak_, in_flight_);
}

void FlightController::noteTaken(std::int64_t bytes, std::int64_t now_us) {
  if (in_flight_ > 0) --in_flight_;
  if (round_start_us_ < 0) {
    beginRound(now_us);
    return;
  }
  const std::int64_t gap_us = now_us - last_event_us_;
  const std::int64_t mean_gap_us = taken_ > 0 ? (last_event_us_ - round_start_us_) / taken_ : 0;
  if (taken_ > 0 && gap_us > PauseFrom_us && gap_us > 4 * mean_gap_us) {
    beginRound(now_us);
    return;
  }
  last_event_us_ = now_us;
  ++taken_;
  work_ += 1.0 + static_cast<double>(std::max<std::int64_t>(bytes, 0)) / BytesPerRequest;
  const std::int64_t elapsed_us = now_us - round_start_us_;
  const std::int64_t min_round_us = phase_ == Phase::Startup ? MinStartupRound_us : MinRound_us;
  if (taken_ < limit_ || elapsed_us < min_round_us) return;
  const bool limited_by_work = peak_ < limit_;
  const double rate = work_ * 1e6 / static_cast<double>(elapsed_us);
  round_mix_ = work_ / static_cast<double>(taken_);
  round_us_ = elapsed_us;
  beginRound(now_us);
  if (settle_) {
    settle_ = false;
    return;
  }
  if (limited_by_work && phase_ != Phase::ProbeDown) {
    // Fewer jobs were waiting than the limit allowed: no news about the limit, but the rate
    // is the best this limit gave.
    if (phase_ == Phase::Startup) best_rate_ = std::max(best_rate_, rate);
    return;
  }
  endRound(rate);
}

void FlightController::endRound(double rate) {
  // A round of another mix of jobs (small files after large ones) does not compare with
  // the yardstick: it becomes the yardstick at its limit, and startup begins again from
  // there, since what paid for the old work says little about the new (the limit the large
  // files of a mixed tree held is far below what its small files need).
  const double yardstick_mix = phase_ == Phase::Startup ? best_mix_ : hold_mix_;
  if (yardstick_mix > 0 &&
      (round_mix_ > yardstick_mix * kMixChange || round_mix_ * kMixChange < yardstick_mix)) {
    phase_ = Phase::Startup;
    best_rate_ = rate;
    best_limit_ = limit_;
    best_mix_ = round_mix_;
    flat_rounds_ = 0;
    setLimit(limit_ * (round_us_ >= LongRound_us ? LongRoundGrowth : 2));
    return;
  }
  if (phase_ == Phase::Startup) {
    endStartupRound(rate);
  } else {
    endProbeRound(rate);
  }
}

void FlightController::endStartupRound(double rate) {
  if (rate >= best_rate_ * kStartupGrowth) {
    best_rate_ = rate;
    best_limit_ = limit_;
    best_mix_ = round_mix_;
    flat_rounds_ = 0;
  } else {
    ++flat_rounds_;
  }
  if (flat_rounds_ >= kFlatRoundsToLeaveStartup || (limit_ >= cap_ && flat_rounds_ > 0)) {
    hold_rounds_ = 0;
    if (best_limit_ == StartLimit && limit_ == StartLimit && limit_ > 1) {
      // Never grew: maybe fewer pay (loopback on few cores), so look below at once.
      phase_ = Phase::ProbeDown;
      hold_rate_ = best_rate_;
      hold_limit_ = limit_;
      hold_mix_ = best_mix_;
      setLimit(limit_ / 2);
      return;
    }
    phase_ = Phase::Hold;
    setLimit(best_limit_);
    return;
  }
  // After a round that did not grow the limit is measured again rather than doubled: each
  // job more in flight may cost a thread and a connection, and 64 new ones at once cost a
  // 300-file upload over a local network a third of its time.
  // Over a long link a round costs round trips, and more requests in flight cost little
  // beside them: there the limit grows sixteenfold per round.
  if (flat_rounds_ == 0) setLimit(limit_ * (round_us_ >= LongRound_us ? LongRoundGrowth : 2));
}

void FlightController::endProbeRound(double rate) {
  switch (phase_) {
    case Phase::Hold:
      hold_rate_ = rate;
      hold_limit_ = limit_;
      hold_mix_ = round_mix_;
      if (++hold_rounds_ < kHoldRounds) return;
      hold_rounds_ = 0;
      if (limit_ < cap_) {
        phase_ = Phase::ProbeUp;
        setLimit(std::max(limit_ + 1, limit_ * 5 / 4));
        return;
      }
      [[fallthrough]];
    case Phase::ProbeUp:
      if (phase_ == Phase::ProbeUp && rate > hold_rate_ * kProbeUpGain) {
        // Paid: hold there, and probe again from it.
        phase_ = Phase::Hold;
        hold_rounds_ = kHoldRounds - 1;
        return;
      }
      if (hold_limit_ > 1) {
        phase_ = Phase::ProbeDown;
        setLimit(std::min(hold_limit_ - 1, hold_limit_ / 2));
        return;
      }
      phase_ = Phase::Hold;
      setLimit(hold_limit_);
      return;
    case Phase::ProbeDown:
      if (rate < hold_rate_ * kProbeDownLoss) {
        phase_ = Phase::Hold;
        setLimit(hold_limit_);
        return;
      }
      // As good with fewer: keep it, and try fewer still, as a probe upwards that paid is
      // followed by another.
      hold_rate_ = std::max(hold_rate_, rate);
      hold_limit_ = limit_;
      hold_mix_ = round_mix_;
      if (limit_ > 1) {
        setLimit(std::min(limit_ - 1, limit_ / 2));
      } else {
        phase_ = Phase::Hold;
      }
      return;
    case Phase::Startup:
      return;
  }
}

void FlightController::seedRoundTrip(std::int64_t round_trip_us) {
  const bool unknown = round_trip_us == std::numeric_limits<std::int64_t>::max();
  if (unknown || round_start_us_ >= 0 || phase_ != Phase::Startup) return;
  const std::int64_t growth = std::clamp<std::int64_t>(
      round_trip_us / SeedRoundTripPerGrowth_us, 1, static_cast<std::int64_t>(LongRoundGrowth));
  setLimit(limit_ * static_cast<std::size_t>(growth));
}

FlightController& flightControl() {
  static FlightController* control = [] {
    auto* made = new FlightController(static_cast<std::size_t>(pipelineDepth()));
    // Created when the first window starts a job, after the command's checks: the HEAD
    // among them has measured the link.
    made->seedRoundTrip(request::linkRoundTripUs());
    return made;
  }();
  return *control;
}

std::size_t flightLimit() { return pipelineDepth() <= 1 ? 1 : flightControl().limit(); }

void noteFlightStart() {
  if (pipelineDepth() > 1) flightControl().noteStart(steadyNowUs());
}

void noteFlightTaken(std::int64_t bytes) {
  if (pipelineDepth() > 1) flightControl().noteTaken(bytes, steadyNowUs());
}

void noteFlightDropped() {
  if (pipelineDepth() > 1) flightControl().noteDropped();
}

}  // namespace obxdb
