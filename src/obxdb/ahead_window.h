// Jobs kept in flight in order, within a window and within a budget of bytes: the one place
// that decides how far ahead of its turn a transfer asks the service.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "obxdb/flight_control.h"
#include "obxdb/pipeline.h"

namespace obxdb {

// Bytes that jobs in flight may hold at once, shared by every thread.
struct ByteBudget {
  std::atomic<std::int64_t> Free;
  explicit ByteBudget(std::int64_t bytes) : Free(bytes) {}
};

// Bytes taken from a budget; given back when the share goes.
struct BudgetShare {
  ByteBudget* Budget = nullptr;
  std::int64_t Bytes = 0;
  BudgetShare() = default;
  BudgetShare(ByteBudget* budget, std::int64_t bytes) : Budget(budget), Bytes(bytes) {}
  BudgetShare(BudgetShare&& other) noexcept
      : Budget(other.Budget), Bytes(std::exchange(other.Bytes, 0)) {}
  BudgetShare& operator=(BudgetShare&& other) noexcept;
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare();
};

// Takes bytes from the budget, or (an empty share, Bytes 0) nothing when they are not all
// free. Taking 0 bytes always succeeds. Safe on any thread.
BudgetShare claimBytes(ByteBudget& budget, std::int64_t bytes);

// The one budget of the command's bytes in flight: the content that whole-file uploads sent
// ahead read, the small files a tree download fetched ahead, and the range reads of the file
// whose turn it is. 40 MiB of bodies, with libcurl's receive buffers and the process itself,
// keep a run's peak memory under 64 MiB.
ByteBudget& commandBudget();
inline constexpr std::int64_t CommandBudgetBytes = 40 * 1048576;

// What entries fetched ahead of their turn leave free for the file whose turn it is: sixteen
// range reads, so that small files asked ahead never starve a large one of its reads.
inline constexpr std::int64_t TurnReserveBytes = 16 * 1048576;

// claimBytes for a job ahead of its turn: nothing when it would leave less than
// TurnReserveBytes free.
BudgetShare claimAheadBytes(ByteBudget& budget, std::int64_t bytes);

// The bytes a job's result moved, for the controller's measure of work; results that carry
// bytes have their own overload beside their type.
template <class T>
std::int64_t flightBytes(const T&) {
  return 0;
}

// What a job of a window carries when its caller needs nothing beside the result.
struct NoContext {};

// Jobs started in order and taken in the same order. How many are in flight is the
// command's controller's limit (flightLimit()); while it is one, a job runs on the taking
// thread when taken, exactly as without the window. Each job carries its caller's context
// (Ctx: the entry it belongs to), handed back with its result, so no caller keeps a second
// queue in step with the window.
template <class T, class Ctx = NoContext>
class AheadWindow {
 public:
  // budget: where a job's bytes come from; none means the window alone bounds the jobs.
  explicit AheadWindow(ByteBudget* budget = nullptr) : budget_(budget) {}

  // Jobs allowed in flight now.
  std::size_t window() const {
    if (pipelineDepth() <= 1) return 1;
    const std::size_t limit = std::max(flightLimit(), floor_);
    return fixed_ != 0 ? std::min(fixed_, limit) : limit;
  }
  // Lets the window hold at least floor jobs whatever the controller's limit (0: its limit
  // alone), never past the command's cap: for a time in which the main thread takes no
  // result, so that the controller cannot measure what more in flight would give.
  void setFloor(std::size_t floor) {
    floor_ = std::min<std::size_t>(floor, static_cast<std::size_t>(pipelineDepth()));
  }
  // Bounds the window by a rule of the caller's (the bytes of one file's range reads); 0
  // goes back to the controller's limit alone.
  void setWindow(std::size_t window) { fixed_ = window; }

  // True when jobs started now go out ahead of their turn.
  bool runsAhead() const { return window() > 1; }
  // Room for one more job: fewer than window() unanswered, and fewer than HeldPerFlight
  // times that held in all. Answered jobs wait for their turn without holding a request, so
  // while one request stalls (a lost packet waiting for its retransmission) the ones behind
  // it go on; their bytes are bounded by the budget, their count by HeldPerFlight.
  bool hasRoom() const {
    const std::size_t w = window();
    if (w <= 1 || jobs_.empty()) return jobs_.size() < w;
    return jobs_.size() < HeldPerFlight * w && unanswered_->load() < w;
  }
  // 4: over a 40 ms round trip with 0.5 % loss at 100 Mbit/s, 300 small files came down in
  // 1.36 to 1.43 s against 1.5 to 2.0 s with 1 (a request whose SYN was lost waits a second
  // for its retransmission, and with 1 nothing behind it could start). Peak memory stays
  // under 64 MiB on every row (at most 59 MB, a mixed tree up over a 100 ms link): the
  // budget bounds the bytes held, the bulk lane the workers receiving large bodies.
  static constexpr std::size_t HeldPerFlight = 4;
  std::size_t unanswered() const { return unanswered_->load(); }
  bool empty() const { return jobs_.empty(); }
  std::size_t size() const { return jobs_.size(); }

  // Starts job, holding bytes of the budget until it is taken; false, starting nothing,
  // when the budget has not that many bytes free (the caller then waits for its turn).
  template <class F>
  bool start(F job, std::int64_t bytes = 0, Ctx context = {}) {
    BudgetShare share;
    if (budget_ != nullptr && bytes > 0) {
      share = claimBytes(*budget_, bytes);
      if (share.Bytes == 0) return false;
    }
    noteFlightStart();
    unanswered_->fetch_add(1);
    auto counted = [job = std::move(job), unanswered = unanswered_]() mutable {
      T result = job();
      unanswered->fetch_sub(1);
      return result;
    };
    const bool bulk = laneFor(bytes) == Lane::Bulk;
    jobs_.push_back(Job{startAhead<T>(std::move(counted), runsAhead(), bytes), std::move(share),
                        true, bulk, std::move(context)});
    return true;
  }

  // Queues a result already known, in its place among the jobs.
  void startReady(T value, Ctx context = {}) {
    jobs_.push_back(Job{readyAhead(std::move(value)), {}, false, false, std::move(context)});
  }

  // Queues a job started elsewhere (a read sent with its file's HEAD), in its place among
  // the jobs, with the bytes of the budget it holds.
  void adopt(Ahead<T> started, BudgetShare share, Ctx context = {}) {
    const bool bulk = laneFor(share.Bytes) == Lane::Bulk;
    jobs_.push_back(Job{std::move(started), std::move(share), false, bulk, std::move(context)});
  }

  // Calls f with the context of each job in order while it returns true.
  template <class F>
  void forEachContext(F f) {
    for (Job& job : jobs_) {
      if (!f(job.Context)) return;
    }
  }

  // The context of the first job, before its result is taken.
  Ctx& front() { return jobs_.front().Context; }

  // Waits for the first job and hands over its result and context; its bytes go back to
  // the budget.
  std::pair<T, Ctx> takeWithContext() {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    T result = job.Result.take();
    if (job.Counted) noteFlightTaken(flightBytes(result));
    return {std::move(result), std::move(job.Context)};
  }
  T take() { return std::move(takeWithContext().first); }

  // takeWithContext that, while the first job is not answered, calls refill each time any
  // worker finishes a job, so that the jobs behind one that stalls (a lost packet waiting
  // for its retransmission, a handshake whose SYN was lost) go on being started within
  // the window and the budget instead of the pipeline draining behind it.
  template <class F>
  std::pair<T, Ctx> takeWithContext(F&& refill) {
    std::optional<std::chrono::steady_clock::time_point> waiting_since;
    for (;;) {
      const std::uint64_t seen = jobsFinished();
      if (jobs_.front().Result.ready()) break;
      refill();
      if (jobs_.front().Result.ready()) break;
      flushOutput();
      if (!waiting_since) waiting_since = std::chrono::steady_clock::now();
      waitForJobsFinishedPast(seen, std::chrono::milliseconds(100));
    }
    if (waiting_since && jobs_.front().Bulk) {
      noteBulkWait(std::chrono::steady_clock::now() - *waiting_since);
    }
    return takeWithContext();
  }

  // Drops every job not taken; those in flight finish unseen.
  void clear() {
    for (const Job& job : jobs_) {
      if (job.Counted) noteFlightDropped();
    }
    jobs_.clear();
    // Those still in flight count down the old counter; the window starts afresh.
    unanswered_ = std::make_shared<std::atomic<std::size_t>>(0);
  }

 private:
  struct Job {
    Ahead<T> Result;
    BudgetShare Share;
    bool Counted = false;  // noted to the controller when started
    bool Bulk = false;     // runs on the bulk lane
    Ctx Context;
  };
  std::deque<Job> jobs_;
  // Jobs started and not yet answered; the workers count them down.
  std::shared_ptr<std::atomic<std::size_t>> unanswered_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  ByteBudget* budget_;
  std::size_t fixed_ = 0;
  std::size_t floor_ = 0;
};

// The in-order loop of the transfers: start what fits (fill), then, oldest first, take each
// job with its context (fill runs again each time a worker finishes while it waits: the
// jobs behind one that stalls go on being started) and apply its turn (turn, which may
// clear the window), until fill leaves nothing to take. before runs on the oldest job's
// context just before its result is taken (the upload's list line). At a window of one
// each job runs at its take, on this thread, exactly as without a window.
template <class T, class Ctx, class Fill, class Before, class Turn>
void runInOrder(AheadWindow<T, Ctx>& window, Fill&& fill, Before&& before, Turn&& turn) {
  for (fill(); !window.empty(); fill()) {
    before(window.front());
    auto [result, context] = window.takeWithContext(fill);
    turn(std::move(result), std::move(context));
  }
}

template <class T, class Ctx, class Fill, class Turn>
void runInOrder(AheadWindow<T, Ctx>& window, Fill&& fill, Turn&& turn) {
  runInOrder(window, std::forward<Fill>(fill), [](Ctx&) {}, std::forward<Turn>(turn));
}

}  // namespace obxdb
