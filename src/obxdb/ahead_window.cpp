// The byte budgets of jobs kept in flight.
#include "obxdb/ahead_window.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "gtype/gtype.h"
#include "request/round_trip.h"

namespace obxdb {

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    if (Budget != nullptr && Bytes != 0) Budget->Free.fetch_add(Bytes);
    Budget = other.Budget;
    Bytes = std::exchange(other.Bytes, 0);
  }
  return *this;
}

BudgetShare::~BudgetShare() {
  if (Budget != nullptr && Bytes != 0) Budget->Free.fetch_add(Bytes);
}

BudgetShare claimBytes(ByteBudget& budget, std::int64_t bytes) {
  if (bytes <= 0) return BudgetShare(&budget, 0);
  std::int64_t free = budget.Free.load();
  while (free >= bytes) {
    if (budget.Free.compare_exchange_weak(free, free - bytes)) return BudgetShare(&budget, bytes);
  }
  return BudgetShare();
}

// Never destroyed: workers may still give bytes back while the process ends.
ByteBudget& uploadAheadBudget() {
  static ByteBudget* budget = new ByteBudget(UploadAheadBytes);
  return *budget;
}

ByteBudget& prefetchBudget() {
  static ByteBudget* budget = new ByteBudget(PrefetchBudgetBytes);
  return *budget;
}

namespace {

// Busy share of the latest answers' time under which the link waited on round trips long
// enough for more reads to help; a link busy all the time shows 0.95 and more from the
// jitter of a shared machine alone. The window then aims at kBusyAim.
constexpr double kIdleGrowBelow = 0.9;
constexpr double kBusyAim = 0.95;

// Bodies streaming at once, on average, from which one read fewer loses nothing: at three
// the link carries the bytes of three answers side by side, so each already waits for the
// others, and one read fewer still keeps two streaming.
constexpr double kOverlapShrinkFrom = 3.0;

// Answers looked back on: two windows' worth, at least four, so that one slow answer on a
// new connection does not decide alone.
std::size_t spansKept(std::size_t window) { return std::max<std::size_t>(4, 2 * window); }

}  // namespace

ReadWindow startReadWindow(std::size_t cap, std::int64_t round_trip_us) {
  ReadWindow window;
  window.Cap = windowForRoundTrip(
      std::min(cap, static_cast<std::size_t>(ReadWindowBytes / gtype::BlockSize)), round_trip_us);
  // The reads a 1 Gbit/s link needs to stay busy: one streaming, one more per 8 ms of round
  // trip (a 1 MiB body's time at that speed), at least two. Each step of growth opens its
  // new connections a round trip late (their handshake), so starting there instead of at two
  // saved a quarter of a 64 MiB download at 50 ms (0.6 s instead of 0.8 s through the
  // delaying proxy); on a slower link the extra reads only share its bandwidth until the
  // overlap rule gives them back.
  std::size_t start = 2;
  if (round_trip_us != request::UnknownRoundTrip) {
    start = std::max<std::size_t>(2, 1 + static_cast<std::size_t>((round_trip_us + 7999) / 8000));
  }
  window.Window = std::min(start, window.Cap);
  return window;
}

void noteBody(ReadWindow& window, BodySpan body) {
  window.Recent.push_back(body);
  while (window.Recent.size() > spansKept(window.Window)) window.Recent.pop_front();
  if (window.Recent.size() < 2) return;
  std::vector<BodySpan> spans(window.Recent.begin(), window.Recent.end());
  std::sort(spans.begin(), spans.end(),
            [](const BodySpan& a, const BodySpan& b) { return a.Begin_us < b.Begin_us; });
  std::int64_t busy_us = 0;
  std::int64_t total_us = 0;
  std::int64_t gaps = 0;
  std::int64_t end = spans.front().Begin_us;
  for (const BodySpan& span : spans) {
    total_us += std::max<std::int64_t>(0, span.End_us - span.Begin_us);
    busy_us += std::max<std::int64_t>(0, span.End_us - std::max(span.Begin_us, end));
    if (span.Begin_us > end) ++gaps;
    end = std::max(end, span.End_us);
  }
  std::int64_t whole_us = end - spans.front().Begin_us;
  if (whole_us <= 0) return;
  const double overlap = static_cast<double>(total_us) / static_cast<double>(whole_us);
  // The answers looked at span one gap fewer than stretches of bodies: the wait after the
  // last one, still going on, is counted as long as the others were.
  if (gaps > 0) whole_us += (whole_us - busy_us) / gaps;
  const double busy = static_cast<double>(busy_us) / static_cast<double>(whole_us);
  if (busy < kIdleGrowBelow) {
    // Reads sent together come back together, and the link then waits a round trip for
    // the next ones: W reads busy b of the time leave an idle share that only a longer busy
    // time shrinks, W * (aim / (1 - aim)) * ((1 - b) / b) reads for the aim. At most twice
    // as many per answer, so a few answers on new connections, slow to start, cannot send
    // the window to the cap.
    const double busy_clamped = std::max(busy, 0.01);
    const auto fill = static_cast<std::size_t>(static_cast<double>(window.Window) *
                                                   (kBusyAim / (1 - kBusyAim)) *
                                                   ((1 - busy_clamped) / busy_clamped) +
                                               0.999);
    const std::size_t grown = std::min(2 * window.Window, std::max(window.Window + 1, fill));
    window.Window = std::min(window.Cap, grown);
  } else if (overlap >= kOverlapShrinkFrom && window.Window > 1) {
    --window.Window;
  }
}

std::int64_t steadyNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace obxdb
