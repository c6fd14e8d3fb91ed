// How many requests the command keeps in flight, found by measuring the work done per
// second rather than set by a rule about the link: one controller for the whole command.
#pragma once

#include <cstddef>
#include <cstdint>

namespace obxdb {

// A limit on jobs in flight that follows the throughput the main thread sees, in the manner
// of BBR's bandwidth probing: the measure is what was taken per second (requests, plus their
// bytes), not a latency or a round-trip threshold, because what pays on loopback with many
// cores, on a local network and on a long link differs and only the result tells.
//
// - Startup: the limit starts at StartLimit and doubles every round (a round: at least
//   `limit` jobs taken and at least MinStartupRound_us; LongRoundGrowth times after a
//   round of LongRound_us or more, a long link's) while the rate grows by a quarter or more over the
//   best seen; a round without that growth is measured again at the same limit, and after
//   two such rounds the limit goes back to the one that gave the best rate (when that was
//   the first, it probes below at once).
// - Then it holds, and every few rounds probes a quarter higher and, when that did not pay,
//   half as many, keeping the lower limit (and halving again) while it does no worse: the
//   fewest requests in flight that give the rate, so latency that only grows with more in
//   flight is given back.
// - A round in which fewer jobs were in flight than the limit allowed says nothing about a
//   higher limit and changes nothing; a pause with nothing taken (a multipart upload, a
//   listing walk) starts the round again instead of counting as a slow one; a round whose
//   work per job differs by half from the yardstick's (small files after large ones) is
//   not compared with it but becomes the new yardstick.
// Main thread only: the windows start and take their jobs there.
class FlightController {
 public:
  explicit FlightController(std::size_t cap)
      : cap_(cap < 1 ? 1 : cap), limit_(cap_ < StartLimit ? cap_ : StartLimit) {}

  std::size_t limit() const { return limit_; }

  // Before the first round: a request already answered took round_trip_us to its first
  // byte (the command-line HEAD; a new connection's handshake included; INT64_MAX: none).
  // The first round starts higher by one for each SeedRoundTripPerGrowth_us of it, up to
  // LongRoundGrowth (from LongRound_us on, where a long first round would have grown it):
  // each round of startup costs two round trips (the second for new connections'
  // handshakes), so the longer they are, the more a round spared is worth, and a few
  // requests more cost next to nothing beside them. Nothing once a round has begun.
  void seedRoundTrip(std::int64_t round_trip_us);
  std::size_t cap() const { return cap_; }

  // A job was started (sent ahead, or kept to run at its turn).
  void noteStart(std::int64_t now_us);
  // A job's result was taken; bytes is what it moved, for the measure of work.
  void noteTaken(std::int64_t bytes, std::int64_t now_us);
  // A job was dropped unseen: no longer waited for, and no work done.
  void noteDropped() {
    if (in_flight_ > 0) --in_flight_;
  }

  // The limit of the first round: a few requests at once cost next to nothing even where
  // one at a time would do (the rounds find that out), and over a long link each doubling
  // skipped saves two round trips (a round's new connections wait one more for their
  // handshake), as TCP's initial window of ten segments saves its own.
  static constexpr std::size_t StartLimit = 8;
  // A startup round at least this long grows the limit LongRoundGrowth times instead of
  // twofold: a long link, where each round costs a round trip or two and more in flight
  // costs next to nothing beside it. Sixteen against four over a 40 ms round trip (bench/
  // link.sh): 300 small files down in 0.52 s against 0.57, up in 0.43 against 0.49, `-u`
  // in 0.38 against 0.42, a mixed tree down in 1.6 to 1.8 s against 1.7 to 2.1.
  static constexpr std::int64_t LongRound_us = 20000;
  // At 1 ms one way (bench/link.sh, 1 Gbit/s) the HEAD waits some 5 ms and the first round
  // starts at 64: six alternated runs each, 300 HEADs of `-u` took 0.040 s where they took
  // 0.042 s from 32 (1250 us) and 0.053 s from 8, 300 small files down 0.057 s against 0.059
  // and 0.068 s, the mixed tree level. Through a proxy at 0.25 ms and on loopback the HEAD
  // waits under 1.25 ms, and nothing changes.
  static constexpr std::int64_t SeedRoundTripPerGrowth_us = 625;
  static constexpr std::size_t LongRoundGrowth = 16;
  // Shortest round: long enough that the jitter of a shared machine does not decide. In
  // startup shorter: a round that ends early on noise only ends the doubling sooner, and a
  // run of a few hundred small files on a local network lasts a few rounds of the other.
  static constexpr std::int64_t MinRound_us = 5000;
  static constexpr std::int64_t MinStartupRound_us = 2000;
  // A pause longer than this, and several times the round's mean gap between takes, is
  // time the window was not used: the round starts again.
  static constexpr std::int64_t PauseFrom_us = 50000;
  // Bytes that count as much work as one request more.
  static constexpr std::int64_t BytesPerRequest = 256 * 1024;

 private:
  enum class Phase { Startup, Hold, ProbeUp, ProbeDown };
  void beginRound(std::int64_t now_us);
  void endRound(double rate);
  void endStartupRound(double rate);
  void endProbeRound(double rate);
  void setLimit(std::size_t limit);

  std::size_t cap_;
  std::size_t limit_;
  std::size_t in_flight_ = 0;
  // The round being measured.
  std::int64_t round_start_us_ = -1;
  std::int64_t last_event_us_ = 0;
  std::size_t taken_ = 0;
  double work_ = 0;
  std::size_t peak_ = 0;
  bool settle_ = false;  // the round after a change of limit is not measured
  // What the rounds found.
  Phase phase_ = Phase::Startup;
  double round_mix_ = 0;  // work per job of the round just ended
  std::int64_t round_us_ = 0;  // how long it lasted
  double best_rate_ = 0;
  double best_mix_ = 0;
  std::size_t best_limit_ = 1;
  int flat_rounds_ = 0;
  int hold_rounds_ = 0;
  double hold_rate_ = 0;
  double hold_mix_ = 0;
  std::size_t hold_limit_ = 1;
};

// The command's controller, capped by pipelineDepth(). Main thread only.
FlightController& flightControl();

// Jobs a window may keep in flight now: 1 at depth 1, else the controller's limit.
std::size_t flightLimit();

// Notes a job started and one taken, on the steady clock now. Main thread only.
void noteFlightStart();
void noteFlightTaken(std::int64_t bytes);
void noteFlightDropped();

}  // namespace obxdb
