// The round-trip estimate: the shortest first-byte wait of the latest HEAD answers.
#include "request/round_trip.h"

#include <algorithm>

namespace request {

bool measuresLink(std::string_view method, bool has_body) {
  return !has_body && method == "HEAD";
}

void noteFirstByte(RoundTripLog& log, std::int64_t first_byte_us) {
  log.First_byte_us[log.Count % RoundTripSamples] = std::max<std::int64_t>(first_byte_us, 0);
  ++log.Count;
}

std::int64_t recentRoundTripUs(const RoundTripLog& log) {
  const std::size_t held = std::min(log.Count, RoundTripSamples);
  if (held == 0) return UnknownRoundTrip;
  // A minimum over a few answers, not all of them: one quick answer long ago (a service
  // that was idle, a link since rerouted) must not decide forever, and the queueing of a
  // busy moment never makes an answer come sooner than the link allows.
  return *std::min_element(log.First_byte_us.begin(), log.First_byte_us.begin() + held);
}

}  // namespace request
