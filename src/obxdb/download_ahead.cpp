// Requests of the download sent ahead of their turn, from the worker pool.
#include "obxdb/download_ahead.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "gtype/gtype.h"
#include "obxdb/paths.h"

namespace obxdb {

namespace {

constexpr std::int64_t kBlockBytes = 1048576;

std::atomic<std::int64_t> prefetch_free{PrefetchBudgetBytes};

// Takes bytes from the budget, or nothing when they are not there.
PrefetchShare claimPrefetch(std::int64_t bytes) {
  std::int64_t free = prefetch_free.load();
  while (free >= bytes) {
    if (prefetch_free.compare_exchange_weak(free, free - bytes)) return PrefetchShare(bytes);
  }
  return PrefetchShare();
}

// The bytes a temp file already holds: where the entry's download will start, unless its
// turn finds it otherwise.
std::optional<std::int64_t> tempLength(const std::string& temp_path) {
  struct stat st {};
  if (::stat(temp_path.c_str(), &st) == 0) return static_cast<std::int64_t>(st.st_size);
  if (errno == ENOENT) return 0;
  return std::nullopt;
}

// True when -u will skip the entry: the local file carries the server's time already.
bool skippedAsUnchanged(const std::string& local_path, const gtype::ObxFileInfo& info) {
  if (!gtype::GlobalUserInfo.CompareMtime) return false;
  struct stat st {};
  return ::stat(local_path.c_str(), &st) == 0 && st.st_mtim.tv_sec == info.Local_mtime;
}

EntryAhead askEntry(const std::string& path) {
  EntryAhead entry;
  const auto [local_path, server_path] = getFullPath(path);
  entry.Head = request::headFileAnswer(server_path);
  const gtype::ObxFileInfo& info = entry.Head.Info;
  if (entry.Head.Failure.Ends || entry.Head.Found != 1 || info.Ftype == "folder") return entry;
  if (skippedAsUnchanged(local_path, info)) return entry;
  std::optional<std::int64_t> held = tempLength(local_path + ".tem.kovadat");
  if (!held || *held >= info.Size || info.Size - *held > kBlockBytes) return entry;
  const std::int64_t want = info.Size - *held;
  entry.Share = claimPrefetch(want);
  if (entry.Share.Bytes == 0) return entry;
  RangeRead read{*held, want, {}, {}, {}};
  read.Err = request::GetFile(server_path, read.Offset, read.Want, info.Size, read.Bytes);
  read.Timing = request::lastRequestTiming();
  entry.First = std::move(read);
  return entry;
}

}  // namespace

PrefetchShare& PrefetchShare::operator=(PrefetchShare&& other) noexcept {
  if (this != &other) {
    prefetch_free.fetch_add(Bytes);
    Bytes = std::exchange(other.Bytes, 0);
  }
  return *this;
}

PrefetchShare::~PrefetchShare() {
  if (Bytes != 0) prefetch_free.fetch_add(Bytes);
}

Ahead<RangeRead> startRangeRead(const std::string& server_path, std::int64_t offset,
                                std::int64_t want, std::int64_t file_size, bool run_ahead) {
  return startAhead<RangeRead>([server_path, offset, want, file_size] {
    RangeRead read{offset, want, {}, {}, {}};
    read.Err = request::GetFile(server_path, offset, want, file_size, read.Bytes);
    read.Timing = request::lastRequestTiming();
    return read;
  }, run_ahead);
}

Ahead<EntryAhead> startEntryAhead(const std::string& path) {
  return startAhead<EntryAhead>([path] { return askEntry(path); });
}

}  // namespace obxdb
