// Multipart upload of one large file: the coordinator, its five workers, the block cache
// file and the progress line.
#include "obxdb/block_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "gtype/gtype.h"
#include "obxdb/local_fs.h"
#include "obxdb/paths.h"
#include "obxdb/progress.h"
#include "gtype/unique_fd.h"
#include "request/request.h"

namespace obxdb {

namespace {

constexpr int WorkerCount = 5;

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

// Decides between a resume and a fresh multipart upload; marks the resumed blocks.
void takeUpCache(const std::string& local_path, const std::string& server_path,
                 std::int64_t size, std::int64_t mtime, const std::string& cache_path,
                 int cache_fd, std::vector<std::atomic<int>>& indexs,
                 std::atomic<std::int64_t>& uploadsize) {
  std::string content;
  std::string error_text;
  if (!readToEnd(cache_fd, content, error_text)) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: ReadAll upload cache file %s error:%s\n", cache_path.c_str(),
                 error_text.c_str());
  }
  const std::int64_t max_index = static_cast<std::int64_t>(indexs.size());
  if (!content.empty()) {
    BlockCache cache = parseBlockCache(content, max_index);
    const bool is_stale = !cache.Fits || changedSinceCache(local_path, cache_fd);
    if (!is_stale && !cache.Blocks.empty()) {
      for (std::int64_t k : cache.Blocks) {
        indexs[static_cast<std::size_t>(k)].store(block_resumed);
        uploadsize.fetch_add(blockLength(k, size));
      }
      return;
    }
    if (is_stale) {
      gtype::Print("upload file %s changed since its last upload attempt, uploading it anew.\n",
                   local_path.c_str());
    }
    // Starting over: the old numbers must not be read as blocks of the new upload.
    if (::ftruncate(cache_fd, 0) != 0 || ::lseek(cache_fd, 0, SEEK_SET) != 0) {
      gtype::PrintAndExit(gtype::ExitFailure, "Error: truncate block upload cache file %s error:%s\n", cache_path.c_str(),
                   errnoText(errno).c_str());
    }
  }
  request::CreateBigFile(server_path, size, mtime);
}

// The failing worker's part of a stop: the others see 0 at their next pass; the second
// of delay lets the coordinator leave its progress line before the message ends it.
void stopWorkers(std::atomic<int>& nostop, BlockWake& wake) {
  nostop.store(0);
  notifyBlockEvent(wake);
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

std::vector<std::thread> startWorkers(const std::string& local_path,
                                      const std::string& server_path, std::int64_t size,
                                      std::vector<std::atomic<int>>& indexs, std::mutex& mux,
                                      std::atomic<std::int64_t>& uploadsize,
                                      std::atomic<int>& nostop, BlockWake& wake) {
  std::vector<std::thread> workers;
  const std::int64_t max_index = static_cast<std::int64_t>(indexs.size());
  // A worker that already failed has stored 0: no point starting more.
  for (int counter = 0; counter < nostop.load(); ++counter) {
    try {
      workers.emplace_back(uploadBigFileBlock, std::cref(local_path), std::cref(server_path),
                           size, std::ref(indexs), max_index, std::ref(mux),
                           std::ref(uploadsize), std::ref(nostop), std::ref(wake));
    } catch (const std::system_error& error) {
      if (!workers.empty()) break;  // fewer workers still finish the file
      gtype::PrintAndExit(gtype::ExitFailure, "Error: start upload worker for %s error:%s\n", local_path.c_str(),
                   error.what());
    }
  }
  return workers;
}

void joinAll(std::vector<std::thread>& workers) {
  for (std::thread& worker : workers) {
    if (worker.joinable()) worker.join();
  }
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
    const std::int64_t k = std::stoll(std::string(piece));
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

void uploadBigFileBlock(const std::string& local_path, const std::string& server_path,
                        std::int64_t size, std::vector<std::atomic<int>>& indexs,
                        std::int64_t max_index, std::mutex& mux,
                        std::atomic<std::int64_t>& uploadsize, std::atomic<int>& nostop,
                        BlockWake& wake) {
  gtype::UniqueFd file(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    const std::string error_text = errnoText(errno);
    stopWorkers(nostop, wake);
    gtype::Print("\nopen file %s error:%s\n", local_path.c_str(), error_text.c_str());
    return;
  }
  // The worker's own buffer, filled by positioned reads so no file offset is shared.
  std::vector<char> buffer(static_cast<std::size_t>(BlockSize));
  std::int64_t index = 0;
  while (index < max_index && nostop.load() != 0) {
    {
      std::lock_guard<std::mutex> lock(mux);
      while (index < max_index && indexs[static_cast<std::size_t>(index)].load() != block_waiting) {
        ++index;
      }
      if (index < max_index) indexs[static_cast<std::size_t>(index)].store(block_claimed);
    }
    if (index == max_index) return;

    const std::int64_t offset = index * BlockSize;
    // Never more than the block holds of the size announced, even if the file grew since.
    const std::int64_t wanted = blockLength(index, size);
    ssize_t count;
    do {
      count = ::pread(file.get(), buffer.data(), static_cast<std::size_t>(wanted), offset);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) {
      const std::string error_text = count == 0 ? "EOF" : errnoText(errno);
      stopWorkers(nostop, wake);
      gtype::Print("\nread file %s offset:%lld error:%s\n", local_path.c_str(),
                   static_cast<long long>(offset), error_text.c_str());
      return;
    }
    if (count < BlockSize && index != max_index - 1) {
      stopWorkers(nostop, wake);
      gtype::Print("\nread file %s index:%lld readsize:%lld != 1M error.\n", local_path.c_str(),
                   static_cast<long long>(index), static_cast<long long>(count));
      return;
    }
    request::ObxError error = request::PutBigFileBlock(
        server_path, std::string_view(buffer.data(), static_cast<std::size_t>(count)), count,
        index);
    if (error.Failed) {
      stopWorkers(nostop, wake);
      gtype::PrintBytes("\n" + error.Text + "\n");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mux);
      uploadsize.fetch_add(count);
      indexs[static_cast<std::size_t>(index)].store(block_uploaded);
    }
    notifyBlockEvent(wake);
    ++index;
  }
}

void uploadBigFile(const std::string& local_path, const std::string& server_path,
                   std::int64_t size, std::int64_t mtime) {
  const std::string cache_path = local_path + ".kovadat";
  const std::int64_t max_index = blockCount(size);
  std::vector<std::atomic<int>> indexs(static_cast<std::size_t>(max_index));
  std::atomic<std::int64_t> uploadsize{0};

  gtype::UniqueFd cache(::open(cache_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!cache.valid()) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: open block upload cache file %s error:%s\n", cache_path.c_str(),
                 errnoText(errno).c_str());
  }
  takeUpCache(local_path, server_path, size, mtime, cache_path, cache.get(), indexs,
              uploadsize);

  // Drawn before any worker runs, so the first line shows exactly what was resumed.
  std::string progress = printProgress("", local_path, uploadsize.load(), size);
  std::mutex mux;
  std::atomic<int> nostop{WorkerCount};
  BlockWake wake;
  std::vector<std::thread> workers =
      startWorkers(local_path, server_path, size, indexs, mux, uploadsize, nostop, wake);

  bool check = false;
  std::int64_t index = 0;
  std::uint64_t seen_events = 0;
  auto next_draw = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (index < max_index) {
    const int state = indexs[static_cast<std::size_t>(index)].load();
    if (state == block_uploaded) {
      recordBlock(cache.get(), index);
      ++index;
    } else if (state == block_resumed || check) {
      ++index;
    } else if (nostop.load() == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // Every failing worker prints its message before the process ends, and blocks still
      // in flight settle, so each one that reached the service gets recorded below.
      joinAll(workers);
      check = true;
    } else {
      // The line is still redrawn every half second; a finished block only ends the wait
      // early so that it is recorded (and the last one completed) without delay.
      {
        std::unique_lock<std::mutex> lock(wake.mux);
        wake.changed.wait_until(lock, next_draw, [&] { return wake.events != seen_events; });
        seen_events = wake.events;
      }
      if (std::chrono::steady_clock::now() >= next_draw) {
        progress = printProgress(progress, local_path, uploadsize.load(), size);
        next_draw += std::chrono::milliseconds(500);
      }
    }
  }
  if (check) gtype::Exit(gtype::ExitFailure);

  joinAll(workers);
  printProgress(progress, local_path, uploadsize.load(), size);
  if (!gtype::GlobalUserInfo.NoPrintMsg) gtype::Print("\n");
  request::CompletePutBigFile(server_path);
  // Failures are ignored: the object is complete, and a cache left behind only leads a later
  // run to send the completion again, an answer the completion request tolerates.
  cache.close();
  ::unlink(cache_path.c_str());
}

}  // namespace obxdb
