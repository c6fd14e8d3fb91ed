// Multipart upload of one large file: the coordinator, its five workers, the block cache
// file and the progress line.
#include "obxdb/block_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "gtype/decimal.h"
#include "gtype/gtype.h"
#include "gtype/unique_fd.h"
#include "obxdb/local_fs.h"
#include "obxdb/paths.h"
#include "obxdb/pipeline.h"
#include "obxdb/progress.h"
#include "obxdb/resume_names.h"
#include "obxdb/run_report.h"
#include "obxdb/void_upload.h"
#include "request/request.h"

namespace obxdb {

namespace {

bool isDecimal(std::string_view piece) {
  if (piece.empty()) return false;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Blocks recorded for an earlier version of the file must not be mixed with its new
// bytes. The cache is written after the blocks were read, so a file whose status changed
// later than the cache's last write was rewritten, touched or replaced since. The change
// time is used because tools that copy a file may set its modification time back.
bool changedSinceCache(const std::string& local_path, int cache_fd) {
  struct stat local_st {};
  struct stat cache_st {};
  if (::stat(local_path.c_str(), &local_st) != 0 || ::fstat(cache_fd, &cache_st) != 0) {
    return false;  // the workers report a file they cannot read
  }
  const timespec& changed = local_st.st_ctim;
  const timespec& recorded = cache_st.st_mtim;
  return changed.tv_sec > recorded.tv_sec ||
         (changed.tv_sec == recorded.tv_sec && changed.tv_nsec > recorded.tv_nsec);
}

// One unbuffered write per block, so a killed process loses only blocks not yet recorded.
// A lost record only means the block is sent again by a later run.
void recordBlock(int cache_fd, std::int64_t index) {
  const std::string piece = std::to_string(index) + " ";
  ssize_t n;
  do {
    n = ::write(cache_fd, piece.data(), piece.size());
  } while (n < 0 && errno == EINTR);
}

std::string readCacheOrExit(const std::string& cache_path, int cache_fd) {
  std::string content;
  std::string error_text;
  if (!readToEnd(cache_fd, content, error_text)) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: ReadAll upload cache file %s error:%s\n",
                        cache_path.c_str(), error_text.c_str());
  }
  return content;
}

// Decides between a resume and a fresh multipart upload after the cache's content; marks
// the resumed blocks.
void takeUpCacheOrExit(MultipartState& state, std::int64_t mtime, const std::string& cache_path,
                       int cache_fd, const std::string& content) {
  const std::string& local_path = state.local_path;
  if (!content.empty()) {
    BlockCache cache = parseBlockCache(content, state.max_index);
    const bool is_stale = !cache.Fits || changedSinceCache(local_path, cache_fd);
    if (!is_stale && !cache.Blocks.empty()) {
      for (std::int64_t k : cache.Blocks) {
        state.indexs[static_cast<std::size_t>(k)].store(block_resumed);
        state.uploadsize.fetch_add(blockLength(k, state.size));
      }
      return;
    }
    if (is_stale) {
      gtype::Print("upload file %s changed since its last upload attempt, uploading it anew.\n",
                   local_path.c_str());
    }
    // Starting over: the old numbers must not be read as blocks of the new upload.
    if (::ftruncate(cache_fd, 0) != 0 || ::lseek(cache_fd, 0, SEEK_SET) != 0) {
      gtype::PrintAndExit(gtype::ExitFailure,
                          "Error: truncate block upload cache file %s error:%s\n",
                          cache_path.c_str(), errnoText(errno).c_str());
    }
  }
  request::CreateBigFile(state.server_path, state.size, mtime);
}

// The failing worker's part of a stop: the others see 0 at their next pass; the second
// of delay lets the coordinator leave its progress line before the message ends it.
// Before the file's turn the message waits for it instead (MultipartState::held).
void giveUp(MultipartState& state, std::string message) {
  state.nostop.store(0);
  notifyBlockEvent(state.wake);
  {
    std::lock_guard<std::mutex> lock(state.held_mux);
    if (state.held) {
      state.held_messages.push_back(std::move(message));
      return;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  gtype::PrintBytes(message);
}

std::shared_ptr<MultipartState> newMultipartState(const std::string& local_path,
                                                  const std::string& server_path,
                                                  std::int64_t size) {
  auto state = std::make_shared<MultipartState>();
  state->local_path = local_path;
  state->server_path = server_path;
  state->size = size;
  state->max_index = blockCount(size);
  state->indexs = std::vector<std::atomic<int>>(static_cast<std::size_t>(state->max_index));
  return state;
}

// A worker's thread: its part, then the wait for the join (see MultipartState::joining).
void runWorker(MultipartState& state) {
  uploadBigFileBlock(state);
  std::unique_lock<std::mutex> lock(state.end_mux);
  state.end_cv.wait(lock, [&state] { return state.joining; });
}

// The workers that could be started; error_text tells why the next one could not.
std::vector<std::thread> startWorkers(MultipartState& state, std::string& error_text) {
  std::vector<std::thread> workers;
  // A worker that already failed has stored 0: no point starting more.
  for (int counter = 0; counter < state.nostop.load(); ++counter) {
    try {
      workers.emplace_back(runWorker, std::ref(state));
    } catch (const std::system_error& error) {
      error_text = error.what();
      break;  // fewer workers still finish the file
    }
  }
  return workers;
}

std::vector<std::thread> startWorkersOrExit(MultipartState& state) {
  std::string error_text;
  std::vector<std::thread> workers = startWorkers(state, error_text);
  if (workers.empty() && !error_text.empty()) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: start upload worker for %s error:%s\n",
                        state.local_path.c_str(), error_text.c_str());
  }
  return workers;
}

void joinAll(MultipartState& state, std::vector<std::thread>& workers) {
  {
    std::lock_guard<std::mutex> lock(state.end_mux);
    state.joining = true;
  }
  state.end_cv.notify_all();
  for (std::thread& worker : workers) {
    if (worker.joinable()) worker.join();
  }
}

// The first waiting block from index on, now claimed; max_index when none is left.
std::int64_t claimBlock(MultipartState& state, std::int64_t index) {
  std::lock_guard<std::mutex> lock(state.mux);
  while (index < state.max_index &&
         state.indexs[static_cast<std::size_t>(index)].load() != block_waiting) {
    ++index;
  }
  if (index < state.max_index) state.indexs[static_cast<std::size_t>(index)].store(block_claimed);
  return index;
}

// Reads and sends one claimed block; false (after stopping every worker and printing why)
// when it could not.
bool sendBlock(MultipartState& state, int fd, std::vector<char>& buffer, std::int64_t index) {
  const std::string& local_path = state.local_path;
  const std::int64_t offset = index * BlockSize;
  // Never more than the block holds of the size announced, even if the file grew since.
  const std::int64_t wanted = blockLength(index, state.size);
  ssize_t count;
  do {
    count = ::pread(fd, buffer.data(), static_cast<std::size_t>(wanted), offset);
  } while (count < 0 && errno == EINTR);
  if (count <= 0) {
    const std::string error_text = count == 0 ? "EOF" : errnoText(errno);
    giveUp(state, "\nread file " + local_path + " offset:" + std::to_string(offset) +
                      " error:" + error_text + "\n");
    return false;
  }
  if (count < BlockSize && index != state.max_index - 1) {
    giveUp(state, "\nread file " + local_path + " index:" + std::to_string(index) +
                      " readsize:" + std::to_string(count) + " != 1M error.\n");
    return false;
  }
  request::BlockAnswer sent = request::putBigFileBlockAnswer(
      state.server_path, std::string_view(buffer.data(), static_cast<std::size_t>(count)), count,
      index);
  const request::ObxError& error = sent.Error;
  if (error.Failed) {
    if (isVoidUpload(sent.Answer)) state.void_upload.store(true);
    giveUp(state, "\n" + error.Text + "\n");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(state.mux);
    state.uploadsize.fetch_add(count);
    state.indexs[static_cast<std::size_t>(index)].store(block_uploaded);
  }
  notifyBlockEvent(state.wake);
  return true;
}

// Records finished blocks in the cache file as they come and redraws the progress line
// until every block is accounted for. True when a worker gave up: then every worker has
// ended and each block that reached the service is recorded.
bool coordinate(MultipartState& state, int cache_fd, std::vector<std::thread>& workers,
                std::string& progress) {
  bool check = false;
  std::int64_t index = 0;
  std::uint64_t seen_events = 0;
  auto next_draw = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (index < state.max_index) {
    const int block = state.indexs[static_cast<std::size_t>(index)].load();
    if (block == block_uploaded) {
      recordBlock(cache_fd, index);
      ++index;
    } else if (block == block_resumed || check) {
      ++index;
    } else if (state.nostop.load() == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // Every failing worker prints its message before the process ends, and blocks still
      // in flight settle, so each one that reached the service gets recorded below.
      joinAll(state, workers);
      for (const std::string& message : state.turn_messages) gtype::PrintBytes(message);
      check = true;
    } else {
      // The line is still redrawn every half second; a finished block only ends the wait
      // early so that it is recorded (and the last one completed) without delay.
      {
        std::unique_lock<std::mutex> lock(state.wake.mux);
        state.wake.changed.wait_until(lock, next_draw,
                                      [&] { return state.wake.events != seen_events; });
        seen_events = state.wake.events;
      }
      if (std::chrono::steady_clock::now() >= next_draw) {
        progress = printProgress(progress, state.local_path, state.uploadsize.load(), state.size);
        next_draw += std::chrono::milliseconds(500);
      }
    }
  }
  return check;
}

}  // namespace

void notifyBlockEvent(BlockWake& wake) {
  {
    std::lock_guard<std::mutex> lock(wake.mux);
    ++wake.events;
  }
  wake.changed.notify_one();
}

std::int64_t blockCount(std::int64_t size) { return (size + BlockSize - 1) / BlockSize; }

std::int64_t blockLength(std::int64_t index, std::int64_t size) {
  const std::int64_t rest = size - index * BlockSize;
  return rest < BlockSize ? rest : BlockSize;
}

BlockCache parseBlockCache(std::string_view content, std::int64_t max_index) {
  BlockCache cache;
  std::vector<bool> seen(static_cast<std::size_t>(max_index > 0 ? max_index : 0), false);
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find(' ', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view piece = content.substr(start, end - start);
    start = end + 1;
    if (!isDecimal(piece)) continue;
    // Longer than any block number of a file this program can read: out of range.
    if (piece.size() > 18) {
      cache.Fits = false;
      continue;
    }
    // Eighteen digits at most always fit.
    const std::int64_t k = gtype::ParseDecimal<std::int64_t>(piece).value_or(max_index);
    if (k >= max_index) {
      cache.Fits = false;
      continue;
    }
    if (seen[static_cast<std::size_t>(k)]) continue;  // counted once in the byte total
    seen[static_cast<std::size_t>(k)] = true;
    cache.Blocks.push_back(k);
  }
  return cache;
}

std::string progressText(const std::string& local_path, std::int64_t uploadsize,
                         std::int64_t size) {
  const std::int64_t percent = uploadsize * 100 / size;
  return "upload file " + local_path + " bytes:" + std::to_string(uploadsize) + "/" +
         std::to_string(size) + " [" + std::to_string(percent) + "%]";
}

std::string printProgress(const std::string& progress, const std::string& local_path,
                          std::int64_t uploadsize, std::int64_t size) {
  if (gtype::GlobalUserInfo.NoPrintMsg) return {};
  std::string shown = progress;
  redrawProgress(shown, progressText(local_path, uploadsize, size));
  return shown;
}

void uploadBigFileBlock(MultipartState& state) {
  gtype::UniqueFd file(::open(state.local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    giveUp(state, "\nopen file " + state.local_path + " error:" + errnoText(errno) + "\n");
    return;
  }
  // The worker's own buffer, filled by positioned reads so no file offset is shared.
  std::vector<char> buffer(static_cast<std::size_t>(BlockSize));
  std::int64_t index = 0;
  while (index < state.max_index && state.nostop.load() != 0) {
    index = claimBlock(state, index);
    if (index == state.max_index) return;
    if (!sendBlock(state, file.get(), buffer, index)) return;
    ++index;
  }
}

static_assert(OBXTOOL_MULTIPART_WORKERS >= 1 && OBXTOOL_MULTIPART_WORKERS <= MaxMultipartWorkers,
              "OBXTOOL_MULTIPART_WORKERS is a whole number from 1 to 32");

int multipartWorkers() {
  static const int workers = [] {
    const char* from_env = std::getenv("OBXTOOL_MULTIPART_WORKERS");
    if (from_env != nullptr) {
      if (auto parsed = parseWholeSetting(from_env, 1, MaxMultipartWorkers)) return *parsed;
    }
    return OBXTOOL_MULTIPART_WORKERS;
  }();
  return workers;
}

EarlyMultipart::~EarlyMultipart() {
  if (Workers.empty()) return;
  // Still held: what a worker gives up on now is never printed.
  State->nostop.store(0);
  joinAll(*State, Workers);
}

std::shared_ptr<EarlyMultipart> startMultipartEarly(const std::string& local_path,
                                                    const std::string& server_path,
                                                    std::int64_t size, std::int64_t mtime) {
  if (isDryRun()) return nullptr;
  // Blocks of an earlier run are resumed at the turn: that asks no initiate, and the
  // cache may be found stale there, which prints.
  struct stat cache_st {};
  if (::stat(blockCachePath(local_path).c_str(), &cache_st) == 0 && cache_st.st_size > 0) {
    return nullptr;
  }
  const int workers = multipartWorkers();
  BudgetShare share = claimAheadBytes(commandBudget(), workers * BlockSize);
  if (share.Bytes == 0) return nullptr;
  auto early = std::make_shared<EarlyMultipart>();
  early->Share = std::move(share);
  early->State = newMultipartState(local_path, server_path, size);
  early->State->held = true;
  early->Initiate = request::createBigFileAnswer(server_path, size, mtime);
  if (early->Initiate.Ends) return early;
  early->State->nostop.store(workers);
  std::string error_text;  // none started: the turn starts them as it would have
  early->Workers = startWorkers(*early->State, error_text);
  return early;
}

void uploadBigFile(const std::string& local_path, const std::string& server_path,
                   std::int64_t size, std::int64_t mtime, std::shared_ptr<EarlyMultipart> early) {
  const std::string cache_path = blockCachePath(local_path);
  gtype::UniqueFd cache(::open(cache_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!cache.valid()) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: open block upload cache file %s error:%s\n",
                        cache_path.c_str(), errnoText(errno).c_str());
  }
  const std::string content = readCacheOrExit(cache_path, cache.get());
  // Written since the early start looked (by another command on this file): the early
  // initiate has replaced the upload whose blocks it names, so they stand for nothing.
  if (early && !content.empty() && !early->Initiate.Ends) forgetBlockCache(cache.get());
  const std::shared_ptr<MultipartState> state =
      early ? early->State : newMultipartState(local_path, server_path, size);
  std::vector<std::thread> workers;
  std::int64_t resumed = 0;
  if (early) {
    request::applyEnding(early->Initiate);
    workers = std::move(early->Workers);
  } else {
    takeUpCacheOrExit(*state, mtime, cache_path, cache.get(), content);
    state->nostop.store(multipartWorkers());
    resumed = state->uploadsize.load();
  }

  // Drawn before any worker runs, so the first line shows exactly what was resumed; blocks
  // sent early show from the next redraw on, as though sent since.
  std::string progress = printProgress("", local_path, resumed, size);
  {
    std::lock_guard<std::mutex> lock(state->held_mux);
    state->held = false;
    state->turn_messages = std::move(state->held_messages);
  }
  if (workers.empty()) workers = startWorkersOrExit(*state);
  if (coordinate(*state, cache.get(), workers, progress)) {
    // Every worker has ended and the stopping walk recorded its blocks: emptied now, the
    // cache stays empty.
    if (state->void_upload.load()) forgetBlockCache(cache.get());
    gtype::Exit(gtype::ExitFailure);
  }

  joinAll(*state, workers);
  printProgress(progress, local_path, state->uploadsize.load(), size);
  if (!gtype::GlobalUserInfo.NoPrintMsg) gtype::Print("\n");
  request::CompleteAnswer done = request::completePutBigFileAnswer(server_path);
  if (done.Failure.Ends && isVoidUpload(done.Answer)) forgetBlockCache(cache.get());
  request::applyEnding(done.Failure);
  // Failures are ignored: the object is complete, and a cache left behind only leads a later
  // run to send the completion again, an answer the completion request tolerates.
  cache.close();
  ::unlink(cache_path.c_str());
}

}  // namespace obxdb
