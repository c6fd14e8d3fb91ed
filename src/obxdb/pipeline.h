// Requests kept in flight ahead of the main thread: the depth setting, the worker pool and
// the handle of one job started ahead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace obxdb {

// Most requests in flight at once that the depth setting accepts. Memory is bounded by
// bytes rather than by this count: the command's budget (commandBudget() in ahead_window.h).
inline constexpr int MaxPipelineDepth = 32;

// Most requests in flight the build setting may allow: the default cap of the controller
// (flight_control.h), which keeps fewer wherever more do not pay.
inline constexpr int MaxBuildDepth = 256;

// The value a text sets: a whole number from least to most, nullopt otherwise.
std::optional<int> parseWholeSetting(std::string_view text, int least, int most);

// The depth a text sets: a whole number from 1 to MaxPipelineDepth, nullopt otherwise.
std::optional<int> parsePipelineDepth(std::string_view text);

// How many requests a transfer keeps in flight: the environment variable
// OBXTOOL_PIPELINE_DEPTH when it holds a valid depth, else the build setting of that name.
// 1 sends one request after the other on the main thread.
int pipelineDepth();

// The line that tells of an environment variable `name` whose value `text` (not empty) is
// no whole number from least to most, naming the value `used` instead; nullopt when valid.
std::optional<std::string> invalidSettingWarning(std::string_view name, std::string_view text,
                                                 int least, int most, int used);

// Prints one "Warnning: " line for each setting of the environment that holds no valid
// value (OBXTOOL_PIPELINE_DEPTH, OBXTOOL_MULTIPART_WORKERS). Called once, before the command.
void WarnInvalidSettings();

// The threads a job runs on: Bulk for a job that moves a large body (a range read or a
// whole-file PUT of BulkFromBytes or more), whose few threads keep their connections for
// such bodies; Small for every other.
enum class Lane { Small, Bulk };
inline constexpr std::int64_t BulkFromBytes = 256 * 1024;
inline Lane laneFor(std::int64_t bytes) { return bytes >= BulkFromBytes ? Lane::Bulk : Lane::Small; }

// Runs job on a worker thread of its lane that lives for the rest of the process: the one
// that became idle last (its connection the warmest), a new one while the lane has fewer
// than its most, else the first to come free; jobs of a lane start in the order given. Each
// thread keeps its own connection. Jobs never print, never end the process and never wait
// for other jobs, so the process may end at any moment: they send only requests that
// return their failure (request.h) and touch no engine state.
// bytes: what the job's body moves, which the bulk lane measures itself by.
void runOnWorker(std::function<void()> job, Lane lane = Lane::Small, std::int64_t bytes = 0);

// Jobs the workers have finished, in all; waitForJobsFinishedPast waits until that passes
// seen, or for at most `most`. The main thread, waiting for the result whose turn it is,
// wakes at each job another worker finishes, to start more in the meantime.
std::uint64_t jobsFinished();
void waitForJobsFinishedPast(std::uint64_t seen, std::chrono::milliseconds most);

// How many jobs of the bulk lane run at once now: from 2 to 16, starting after the link's
// round trip as the command's first HEAD measured it (16 before any), and climbing from
// there while the lane's bytes per second climb with it (bulk_lane.h); never more than the
// depth.
std::size_t bulkLaneThreads();

// Jobs handed to runOnWorker and not yet finished, on any thread: the requests the whole
// command has in flight ahead of the main thread.
std::size_t jobsInFlight();

// Now on the steady clock, in microseconds.
std::int64_t steadyNowUs();

// The main thread waited this long for the result of a job of the bulk lane: the lane's
// control climbs only while the command waits for it.
void noteBulkWait(std::chrono::steady_clock::duration waited);

// Starts up to count idle workers of the small lane from a thread of their own, so that the
// first burst of jobs wakes threads that are there instead of starting them one after the
// other; called before the command's first request, which they overlap. Nothing at depth 1.
void prepareWorkers(std::size_t count);

// The workers a tree command has started before its first request: over a 2.6 ms round
// trip (bench/link.sh, 1 ms one way) 300 small files came down in 0.059 s against 0.061 s
// and their 300 HEADs of `-u` took 0.039 s against 0.041 s (medians of eight alternated
// runs; the first burst of that link is 64 jobs).
inline constexpr std::size_t PreparedWorkers = 64;

// Writes out what standard output holds; called before the main thread waits.
void flushOutput();

// The result of a job started ahead. At depth 1 the job is kept and runs on the thread
// that takes the result, when it takes it, so the requests go out exactly as without one.
template <class T>
struct Ahead {
  std::shared_ptr<std::packaged_task<T()>> Deferred;
  std::future<T> Result;

  // True when take() will not wait for a worker: the result is there, or the job runs on
  // the taking thread.
  bool ready() const {
    return Deferred || Result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Waits for the result (standard output is flushed first, so what was printed before
  // shows while the program waits) and hands it over; call once.
  T take() {
    if (Deferred) {
      (*Deferred)();
      Deferred.reset();
    } else if (Result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      flushOutput();
      Result.wait();
    }
    return Result.get();
  }
};

// Starts job ahead on a worker thread, or (at depth 1, or when run_ahead is false) keeps it
// to run when its result is taken. bytes: what its body moves, which picks its lane.
template <class T, class F>
Ahead<T> startAhead(F job, bool run_ahead = true, std::int64_t bytes = 0) {
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(job));
  Ahead<T> ahead;
  ahead.Result = task->get_future();
  if (!run_ahead || pipelineDepth() <= 1) {
    ahead.Deferred = std::move(task);
  } else {
    runOnWorker([task] { (*task)(); }, laneFor(bytes), bytes);
  }
  return ahead;
}

// A result that is already known, for a place that otherwise takes one started ahead.
template <class T>
Ahead<T> readyAhead(T value) {
  std::promise<T> promise;
  Ahead<T> ahead;
  ahead.Result = promise.get_future();
  promise.set_value(std::move(value));
  return ahead;
}

}  // namespace obxdb
