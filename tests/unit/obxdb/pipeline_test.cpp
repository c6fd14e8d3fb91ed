// The depth setting's accepted values and the window the link's round trip gives, and the
// worker pool's hand-over of bursts of jobs.
#include "obxdb/pipeline.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>


namespace obxdb {
namespace {

TEST(PipelineDepthTest, AcceptsWholeNumbersFromOneToTheMaximum) {
  struct Case {
    std::string_view text;
    std::optional<int> depth;
  };
  const Case cases[] = {
      {"1", 1},          {"8", 8},          {"16", 16},      {"0", std::nullopt},
      {"17", 17},        {"32", 32},        {"33", std::nullopt}, {"64", std::nullopt},
      {"-4", std::nullopt}, {"", std::nullopt}, {"8x", std::nullopt},
      {" 8", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePipelineDepth(c.text), c.depth) << c.text;
}

TEST(PipelineDepthTest, AnInvalidValueIsNamedWithTheValueUsed) {
  struct Case {
    std::string_view text;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"8", std::nullopt},
      {"", std::nullopt},  // set but empty counts as not set
      {"64", "Warnning: OBXTOOL_PIPELINE_DEPTH=64 is not a whole number from 1 to 32, 16 is used\n"},
      {"abc", "Warnning: OBXTOOL_PIPELINE_DEPTH=abc is not a whole number from 1 to 32, 16 is used\n"},
      {"0", "Warnning: OBXTOOL_PIPELINE_DEPTH=0 is not a whole number from 1 to 32, 16 is used\n"},
      {"4\n", "Warnning: OBXTOOL_PIPELINE_DEPTH=4\\n is not a whole number from 1 to 32, 16 is used\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invalidSettingWarning("OBXTOOL_PIPELINE_DEPTH", c.text, 1, 32, 16), c.line) << c.text;
  }
}

// Jobs that each wait until all `count` of them are running at once, for at most 5 s.
class AllAtOnce {
 public:
  explicit AllAtOnce(int count) : left_(count) {}
  std::function<void()> job() {
    return [this] {
      std::unique_lock<std::mutex> lock(mux_);
      if (--left_ == 0) wake_.notify_all();
      const bool met = wake_.wait_for(lock, std::chrono::seconds(5), [this] { return left_ <= 0; });
      if (met) ++met_;
      ++done_;
      wake_.notify_all();
    };
  }
  // Waits for every job to end; returns how many met all the others.
  int metWhenDone(int count) {
    std::unique_lock<std::mutex> lock(mux_);
    wake_.wait_for(lock, std::chrono::seconds(20), [&] { return done_ == count; });
    return met_;
  }

 private:
  std::mutex mux_;
  std::condition_variable wake_;
  int left_;
  int done_ = 0;
  int met_ = 0;  // both under mux_
};

// A burst of jobs handed over while the threads woken for the first are still on their way
// must still all run at once: those queued behind a waking thread are passed on to the other
// idle threads, and to new ones once none is idle, never left for a busy thread to finish.
TEST(WorkerPoolTest, ABurstRunsAtOnceOnIdleAndNewThreads) {
  if (pipelineDepth() < 16) GTEST_SKIP() << "needs a lane of 12 threads";
  constexpr int Idle = 6;
  AllAtOnce warm(Idle);
  for (int i = 0; i < Idle; ++i) runOnWorker(warm.job());
  ASSERT_EQ(warm.metWhenDone(Idle), Idle);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all of them idle again
  for (const int burst : {Idle, 2 * Idle}) {
    AllAtOnce all(burst);
    for (int i = 0; i < burst; ++i) runOnWorker(all.job());
    EXPECT_EQ(all.metWhenDone(burst), burst) << burst;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace
}  // namespace obxdb
