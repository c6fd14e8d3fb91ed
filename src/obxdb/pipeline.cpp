// The worker pool that keeps requests in flight for the transfers, and its depth setting.
#include "obxdb/pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "gtype/decimal.h"
#include "gtype/gtype.h"
#include "obxdb/block_upload.h"
#include "obxdb/names.h"
#include "obxdb/server_tree.h"
#include "request/request.h"

namespace obxdb {

namespace {

static_assert(OBXTOOL_PIPELINE_DEPTH >= 1 && OBXTOOL_PIPELINE_DEPTH <= MaxBuildDepth,
              "OBXTOOL_PIPELINE_DEPTH is a whole number from 1 to 256");

// Locking: mux guards jobs and threads, nothing else; a job is taken from the queue under
// it and run outside it, so a job holds no lock of the pool. The results travel through
// each job's own std::packaged_task, never through the pool.
struct WorkerPool {
  std::mutex mux;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  int threads = 0;
  std::size_t idle = 0;  // threads waiting for a job
};

// Never destroyed: workers may still be inside a request when the process ends, and the
// process always ends with _exit, which runs no destructor under them.
WorkerPool& pool() {
  static WorkerPool* the_pool = new WorkerPool;
  return *the_pool;
}

void workerLoop(WorkerPool& p) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(p.mux);
      ++p.idle;
      p.wake.wait(lock, [&] { return !p.jobs.empty(); });
      --p.idle;
      job = std::move(p.jobs.front());
      p.jobs.pop_front();
    }
    job();
  }
}

}  // namespace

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

void runOnWorker(std::function<void()> job) {
  WorkerPool& p = pool();
  std::unique_lock<std::mutex> lock(p.mux);
  p.jobs.push_back(std::move(job));
  // Threads start only when no thread waits for the job, so a run that never goes ahead
  // starts none, and each thread (with its own connection) is one the window needed: a
  // window that grows one read at a time opens one new connection at a time.
  if (p.threads < pipelineDepth() && p.jobs.size() > p.idle) {
    try {
      std::thread(workerLoop, std::ref(p)).detach();
      ++p.threads;
    } catch (const std::system_error&) {
      // No thread to be had: the threads already there take the job in turn. Without any,
      // the job runs here, which only costs the overlap.
      if (p.threads == 0) {
        std::function<void()> own = std::move(p.jobs.back());
        p.jobs.pop_back();
        lock.unlock();
        own();
        return;
      }
    }
  }
  lock.unlock();
  p.wake.notify_one();
}

void flushOutput() { std::fflush(stdout); }

}  // namespace obxdb
