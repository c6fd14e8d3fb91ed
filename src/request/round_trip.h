// The link's round trip as the answers show it: which answers measure it, and the estimate
// kept from the latest of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace request {

// Answers the estimate looks back on.
inline constexpr std::size_t RoundTripSamples = 8;

// The waits for a first answer byte of the latest requests that measure the link, oldest
// overwritten first.
struct RoundTripLog {
  std::array<std::int64_t, RoundTripSamples> First_byte_us{};
  std::size_t Count = 0;  // samples noted in all
};

// True when the wait for a request's first answer byte is the link's round trip: a HEAD,
// which costs the service no more than a look at the object. For a PUT or POST libcurl
// 7.88 reports the moment the body started to go out, which says nothing of the link; a
// DELETE, a listing page or a range read also waits for the service's work (removing the
// object, reading a folder or the bytes), over a millisecond on a busy machine: counted,
// they made `delete -r` of 300 files 4.9 times and a mixed tree download 4.1 times slower
// than one request at a time through a proxy on loopback.
bool measuresLink(std::string_view method, bool has_body);

// Notes one answer's wait for its first byte.
void noteFirstByte(RoundTripLog& log, std::int64_t first_byte_us);

// The shortest wait among the latest samples: the round trip without the queueing of a
// busy moment, following the link both ways as samples come and go. INT64_MAX when none.
std::int64_t recentRoundTripUs(const RoundTripLog& log);

inline constexpr std::int64_t UnknownRoundTrip = std::numeric_limits<std::int64_t>::max();

}  // namespace request
