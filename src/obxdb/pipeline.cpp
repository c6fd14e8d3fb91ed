// The worker pool that keeps requests in flight for the transfers, and its depth setting.
#include "obxdb/pipeline.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>
#include <atomic>

#include "gtype/decimal.h"
#include "gtype/gtype.h"
#include "gtype/interrupt.h"
#include "obxdb/block_upload.h"
#include "obxdb/bulk_lane.h"
#include "obxdb/names.h"
#include "obxdb/server_tree.h"
#include "request/request.h"

namespace obxdb {

namespace {

static_assert(OBXTOOL_PIPELINE_DEPTH >= 1 && OBXTOOL_PIPELINE_DEPTH <= MaxBuildDepth,
              "OBXTOOL_PIPELINE_DEPTH is a whole number from 1 to 256");

// A job and the bytes of the body it moves (0 where none is counted).
struct PoolJob {
  std::function<void()> Run;
  std::int64_t Bytes = 0;
};

// Locking: mux guards everything of the pool; a job is handed over under it and run outside
// it, so a job holds no lock of the pool. The results travel through each job's own
// std::packaged_task, never through the pool.
//
// An idle thread waits on its own slot, and a new job goes to the thread that became idle
// last: its connection is the one most recently used, so its congestion window is open and
// the server has not closed it; the thread idle longest, which a shared condition variable
// would wake first, holds the coldest one. Jobs queue only while every thread is busy and
// no thread more may start, or while the lane runs as many as its control allows.
struct IdleSlot {
  std::condition_variable wake;
  PoolJob job;
};

struct WorkerPool {
  std::mutex mux;
  std::deque<PoolJob> jobs;
  std::vector<IdleSlot*> idle;  // the most recently idle last
  int threads = 0;
  int most_threads = 0;
  int waking = 0;  // threads handed a job that have not yet woken to take it
  // Jobs handed to threads and not finished, and how many may be: the bulk lane's size as
  // its control finds it (the small lane's threads are its only bound).
  int running = 0;
  int most_running = std::numeric_limits<int>::max();
  std::optional<BulkLaneControl> control;
};

void workerLoop(WorkerPool& p, PoolJob job);

bool mayRunMore(const WorkerPool& p) { return p.running < p.most_running; }

// Hands the job to the thread that became idle last and wakes it. Called with p.mux held,
// which it releases.
void wakeIdle(WorkerPool& p, std::unique_lock<std::mutex>& lock, PoolJob job) {
  IdleSlot* slot = p.idle.back();
  p.idle.pop_back();
  slot->job = std::move(job);
  ++p.waking;
  ++p.running;
  lock.unlock();
  slot->wake.notify_one();
}

// Threads that carry the large bodies (range reads and whole-file PUTs of BulkFromBytes or
// more). Their connections carry nothing else, so their congestion windows stay open from
// one body to the next; a HEAD or a 4 KiB read on a connection teaches TCP nothing, and a
// large body sent on a connection that only carried those starts slow. Jobs wait in order
// for a thread of their lane.
//
// How many follows the link's round trip as the command's HEAD measured it: one thread for
// each BulkRoundTripPerThread_us of it, at least MinBulkThreads and at most
// MaxBulkThreads. Measured with one 64 MiB file and a mixed tree down (bench/link.sh, 1 Gbit/s):
// over a 2.4 ms round trip two reads at once took 0.67 s where one took 0.75 s and curl
// 0.63 s, and four 0.65 to 1.0 s, their streams overflowing the link's short queue (11,000
// segments sent again against 600); over a 40 ms round trip 16 took the mixed tree down in
// 1.75 s, 32 or 48 in 2.2 s.
constexpr std::int64_t BulkRoundTripPerThread_us = 2500;
constexpr std::size_t MinBulkThreads = 2;
constexpr std::size_t MaxBulkThreads = 16;

// Each worker holds a few descriptors while it lives (its connection, the wake-up pair of
// libcurl's transfer loop, a moment's name lookup), and the command needs some of its own
// (list, resume and temp files, the multipart workers' connections). Where the descriptor
// limit stays low (main raises it as far as the hard limit allows), the lanes get fewer
// threads rather than connections that fail for want of a descriptor.
constexpr rlim_t DescriptorsPerWorker = 4;
constexpr rlim_t DescriptorsKept = 32;

// How many workers the two lanes may have together.
std::size_t workersWithinDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  const rlim_t room = limit.rlim_cur > DescriptorsKept ? limit.rlim_cur - DescriptorsKept : 0;
  return std::max<std::size_t>(static_cast<std::size_t>(room / DescriptorsPerWorker), 2);
}

// The bulk lane's most is set aside whatever its size turns out to be: asking it here would
// fix its size before the command's HEAD has measured the link.
int smallLaneThreads() {
  const std::size_t within = workersWithinDescriptors();
  const std::size_t room = within - std::min(MaxBulkThreads, std::max<std::size_t>(within / 2, 1));
  return static_cast<int>(std::clamp<std::size_t>(room, 1, static_cast<std::size_t>(pipelineDepth())));
}

// The most threads the bulk lane may have: MaxBulkThreads, within the depth and the
// descriptors.
std::size_t bulkLaneMost() {
  return std::min({MaxBulkThreads, static_cast<std::size_t>(pipelineDepth()),
                   std::max<std::size_t>(workersWithinDescriptors() / 2, 1)});
}

// The bulk lane's size to start from: one thread for each BulkRoundTripPerThread_us of the
// round trip the command's HEAD measured (the most before any), at least MinBulkThreads.
std::size_t bulkLaneStart() {
  const std::int64_t round_trip_us = request::linkRoundTripUs();
  if (round_trip_us == std::numeric_limits<std::int64_t>::max()) return bulkLaneMost();
  return std::clamp(static_cast<std::size_t>(round_trip_us / BulkRoundTripPerThread_us),
                    MinBulkThreads, MaxBulkThreads);
}

// The bulk lane's limit as its control last set it, for the windows on the main thread.
std::atomic<std::size_t>& bulkLimit() {
  static std::atomic<std::size_t> limit{0};
  return limit;
}

// How long the main thread has waited for results of the bulk lane, in all.
std::atomic<std::int64_t>& bulkWaitedUs() {
  static std::atomic<std::int64_t> waited{0};
  return waited;
}

// Never destroyed: workers may still be inside a request when the process ends, and the
// process always ends with _exit, which runs no destructor under them.
// Each lane is made at its own first use: the bulk lane's size is fixed then, and the small
// lane is used before the command's HEAD has measured the link (prepareWorkers).
WorkerPool& smallPool() {
  static WorkerPool* small_pool = [] {
    auto* p = new WorkerPool;
    p->most_threads = smallLaneThreads();
    return p;
  }();
  return *small_pool;
}

WorkerPool& bulkPool() {
  static WorkerPool* bulk_pool = [] {
    auto* p = new WorkerPool;
    const std::size_t most = bulkLaneMost();
    p->most_threads = static_cast<int>(most);
    p->control.emplace(bulkLaneStart(), most);
    p->most_running = static_cast<int>(p->control->limit());
    bulkLimit().store(p->control->limit());
    return p;
  }();
  return *bulk_pool;
}

WorkerPool& pool(Lane lane) { return lane == Lane::Bulk ? bulkPool() : smallPool(); }

// A worker that finishes a job takes the lock only while the main thread waits on it.
struct Finished {
  std::mutex mux;
  std::condition_variable wake;
  std::atomic<std::uint64_t> count{0};
  std::atomic<bool> waiting{false};
};
Finished& finished() {
  static Finished* the_finished = new Finished;
  return *the_finished;
}

std::atomic<std::size_t>& jobsOnWorkers() {
  static std::atomic<std::size_t> count{0};
  return count;
}

// Starts a thread of the lane for job while the lane may have one more; false when it may
// not or none is to be had. Called with p.mux held. The job is copied in, so that it is
// still the caller's when the thread does not start.
bool startThreadFor(WorkerPool& p, const PoolJob& job) {
  if (p.threads >= p.most_threads) return false;
  try {
    std::thread(workerLoop, std::ref(p), job).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ++p.threads;
  ++p.running;
  return true;
}

// A thread woken for a job passes the next queued job on before it starts its own: the
// jobs that arrived while it was waking wait for no busy thread to finish, and the thread
// that queued them did not pay a wake-up each.
void passOnQueued(WorkerPool& p, std::unique_lock<std::mutex>& lock) {
  if (p.jobs.empty() || !mayRunMore(p)) return;
  PoolJob next = std::move(p.jobs.front());
  p.jobs.pop_front();
  if (!p.idle.empty()) {
    wakeIdle(p, lock, std::move(next));
    return;
  }
  if (!startThreadFor(p, next)) p.jobs.push_front(std::move(next));
}

// Tells the lane's control that a job finished, which may change how many may run. Called
// with p.mux held, before the job stops counting as running.
void noteLaneFinished(WorkerPool& p, std::int64_t bytes, std::int64_t started_us, bool first) {
  if (!p.control) return;
  BulkLaneControl::Finished job;
  job.Bytes = bytes;
  job.Started_us = started_us;
  job.At_us = steadyNowUs();
  job.Waited_us = bulkWaitedUs().load();
  job.Full = p.running >= p.most_running || !p.jobs.empty();
  job.First = first;
  const std::size_t limit = p.control->noteFinished(job);
  p.most_running = static_cast<int>(limit);
  bulkLimit().store(limit);
}

void workerLoop(WorkerPool& p, PoolJob job) {
  IdleSlot slot;
  {
    // A thread started by a woken one found the jobs queued behind it, as woken ones do.
    std::unique_lock<std::mutex> lock(p.mux);
    passOnQueued(p, lock);
  }
  for (bool first = true;; first = false) {
    const std::int64_t started_us = p.control ? steadyNowUs() : 0;
    job.Run();
    job.Run = nullptr;
    jobsOnWorkers().fetch_sub(1);
    Finished& f = finished();
    f.count.fetch_add(1);
    if (f.waiting.load()) {
      { std::lock_guard<std::mutex> done(f.mux); }
      f.wake.notify_all();
    }
    std::unique_lock<std::mutex> lock(p.mux);
    noteLaneFinished(p, job.Bytes, started_us, first);
    --p.running;
    if (!p.jobs.empty() && mayRunMore(p)) {
      job = std::move(p.jobs.front());
      p.jobs.pop_front();
      ++p.running;
      // A limit just raised lets more of the queued jobs run: the thread that takes the next
      // passes the one after on, as woken threads do.
      if (p.control) passOnQueued(p, lock);
      continue;
    }
    p.idle.push_back(&slot);
    slot.wake.wait(lock, [&] { return static_cast<bool>(slot.job.Run); });
    job = std::move(slot.job);
    slot.job = PoolJob{};
    --p.waking;
    passOnQueued(p, lock);
  }
}

}  // namespace

std::size_t bulkLaneThreads() {
  bulkPool();
  return bulkLimit().load();
}

std::optional<int> parseWholeSetting(std::string_view text, int least, int most) {
  std::optional<int> value = gtype::ParseDecimal<int>(text);
  if (!value || *value < least || *value > most) return std::nullopt;
  return value;
}

std::optional<int> parsePipelineDepth(std::string_view text) {
  return parseWholeSetting(text, 1, MaxPipelineDepth);
}

int pipelineDepth() {
  static const int depth = [] {
    const char* from_env = std::getenv("OBXTOOL_PIPELINE_DEPTH");
    if (from_env != nullptr) {
      if (std::optional<int> parsed = parsePipelineDepth(from_env)) return *parsed;
    }
    return OBXTOOL_PIPELINE_DEPTH;
  }();
  return depth;
}

std::optional<std::string> invalidSettingWarning(std::string_view name, std::string_view text,
                                                 int least, int most, int used) {
  if (text.empty() || parseWholeSetting(text, least, most)) return std::nullopt;
  return "Warnning: " + std::string(name) + "=" + printableName(text) +
         " is not a whole number from " + std::to_string(least) + " to " +
         std::to_string(most) + ", " + std::to_string(used) + " is used\n";
}

void WarnInvalidSettings() {
  struct Setting {
    const char* name;
    int least, most, used;
  };
  const Setting settings[] = {
      {"OBXTOOL_PIPELINE_DEPTH", 1, MaxPipelineDepth, pipelineDepth()},
      {"OBXTOOL_MULTIPART_WORKERS", 1, MaxMultipartWorkers, multipartWorkers()},
      {"OBXTOOL_LISTING_MAX_DEPTH", 1, MaxListingDepthSetting, listingMaxDepth()},
  };
  for (const Setting& s : settings) {
    const char* from_env = std::getenv(s.name);
    if (from_env == nullptr) continue;
    if (auto line = invalidSettingWarning(s.name, from_env, s.least, s.most, s.used)) {
      gtype::PrintBytes(*line);
    }
  }
}

void runOnWorker(std::function<void()> run, Lane lane, std::int64_t bytes) {
  WorkerPool& p = pool(lane);
  PoolJob job{std::move(run), bytes};
  jobsOnWorkers().fetch_add(1);
  std::unique_lock<std::mutex> lock(p.mux);
  if (!mayRunMore(p)) {
    p.jobs.push_back(std::move(job));
    return;
  }
  // While a thread is on its way to a job, the next one waits in the queue for it to pass
  // on (passOnQueued): a wake-up costs the waker more than the sending of a small request,
  // and the thread that asks for requests is the one every entry's turn waits on.
  if (!p.idle.empty() && p.waking == 0) {
    wakeIdle(p, lock, std::move(job));
    return;
  }
  if (!p.idle.empty()) {
    p.jobs.push_back(std::move(job));
    return;
  }
  // Threads start only when none is idle, so a run that never goes ahead starts none, and
  // each thread (with its own connection) is one the window needed.
  if (startThreadFor(p, job)) return;
  // No thread to be had: the threads already there take the job in turn. Without any, the
  // job runs here, which only costs the overlap.
  if (p.threads == 0) {
    lock.unlock();
    job.Run();
    jobsOnWorkers().fetch_sub(1);
    return;
  }
  p.jobs.push_back(std::move(job));
}

void prepareWorkers(std::size_t count) {
  if (pipelineDepth() <= 1) return;
  // Started before the interrupts are caught: the workers take SIGINT and SIGTERM blocked
  // from the thread that starts them, as every thread started later does, so that those
  // signals go to the main thread or to the one that waits for them.
  const sigset_t interrupts = gtype::interruptSignals();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &interrupts, &before);
  try {
    std::thread([count] {
      WorkerPool& p = smallPool();
      for (std::size_t started = 0; started < count; ++started) {
        std::lock_guard<std::mutex> lock(p.mux);
        // The empty job leaves the thread idle, counted like any other job.
        jobsOnWorkers().fetch_add(1);
        if (!startThreadFor(p, PoolJob{[] {}, 0})) {
          jobsOnWorkers().fetch_sub(1);
          return;
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without it the workers start as jobs come, as they always could.
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

std::size_t jobsInFlight() { return jobsOnWorkers().load(); }

std::int64_t steadyNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void noteBulkWait(std::chrono::steady_clock::duration waited) {
  bulkWaitedUs().fetch_add(std::chrono::duration_cast<std::chrono::microseconds>(waited).count());
}

std::uint64_t jobsFinished() { return finished().count.load(); }

void waitForJobsFinishedPast(std::uint64_t seen, std::chrono::milliseconds most) {
  Finished& f = finished();
  std::unique_lock<std::mutex> lock(f.mux);
  // Set before the count is looked at: a worker that counts after the look sees it and
  // notifies under the lock, which this thread releases only by waiting.
  f.waiting.store(true);
  f.wake.wait_for(lock, most, [&] { return f.count.load() > seen; });
  f.waiting.store(false);
}

void flushOutput() { std::fflush(stdout); }

}  // namespace obxdb
