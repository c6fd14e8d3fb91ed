// Requests of the download sent ahead of their turn, from the worker pool.
#include "obxdb/download_ahead.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "gtype/gtype.h"
#include "obxdb/paths.h"
#include "obxdb/resume_names.h"

namespace obxdb {

namespace {

// The bytes a temp file already holds: where the entry's download will start, unless its
// turn finds it otherwise.
std::optional<std::int64_t> tempLength(const std::string& temp_path) {
  struct stat st {};
  if (::stat(temp_path.c_str(), &st) == 0) return static_cast<std::int64_t>(st.st_size);
  // A missing temp file means a start at byte 0; after another stat error the length is unknown,
  // and both callers then send no read ahead.
  if (errno == ENOENT) return 0;
  return std::nullopt;
}

// True when -u will skip the entry: the local file carries the server's time already.
bool skippedAsUnchanged(const std::string& local_path, const gtype::ObxFileInfo& info) {
  if (!gtype::GlobalUserInfo.CompareMtime) return false;
  struct stat st {};
  return ::stat(local_path.c_str(), &st) == 0 && st.st_mtim.tv_sec == info.Local_mtime;
}

// True when the HEAD answer leads to a download of the file's bytes.
bool leadsToRead(const request::HeadAnswer& head, const std::string& local_path) {
  const gtype::ObxFileInfo& info = head.Info;
  if (head.Failure.Ends || head.Found != 1 || info.Ftype == "folder") return false;
  return !skippedAsUnchanged(local_path, info);
}

}  // namespace

EntryAhead askEntry(const std::string& path, bool may_read) {
  EntryAhead entry;
  const auto [local_path, server_path] = getFullPath(path);
  entry.Head = request::headFileAnswer(server_path);
  const gtype::ObxFileInfo& info = entry.Head.Info;
  if (!may_read || !leadsToRead(entry.Head, local_path)) return entry;
  std::optional<std::int64_t> held = tempLength(downloadTempPath(local_path));
  if (!held || *held >= info.Size) return entry;
  const std::int64_t want = std::min(info.Size - *held, gtype::BlockSize);
  BudgetShare share = claimAheadBytes(commandBudget(), want);
  if (share.Bytes == 0) return entry;
  RangeRead read = readRange(server_path, *held, want, info.Size);
  entry.Read_bytes = static_cast<std::int64_t>(read.Bytes.size());
  entry.Reads.push_back(StartedRead{*held, want, readyAhead(std::move(read)), std::move(share)});
  return entry;
}

ReadWithHead startReadWithHead(const std::string& path, std::int64_t listed_size) {
  ReadWithHead with;
  if (listed_size <= 0) return with;
  const auto [local_path, server_path] = getFullPath(path);
  struct stat st {};
  if (gtype::GlobalUserInfo.CompareMtime && ::stat(local_path.c_str(), &st) == 0) return with;
  std::optional<std::int64_t> held = tempLength(downloadTempPath(local_path));
  if (!held || *held >= listed_size) return with;
  with.Listed_size = listed_size;
  with.Held = *held;
  with.Asked_to = *held;
  with.Server_path = server_path;
  return with;
}

bool extendReadsAhead(ReadWithHead& with, std::size_t limit, std::int64_t horizon) {
  if (with.Asked_to < 0) return true;
  while (with.Asked_to < with.Listed_size) {
    const std::int64_t offset = with.Asked_to;
    if (offset - with.Held >= horizon) return false;
    // The first read of a file goes beside its HEAD whatever the limit: the HEAD's own
    // job would send it right after.
    if (!with.Reads.empty() && jobsInFlight() >= limit) return false;
    const std::int64_t size = with.Listed_size;
    const std::int64_t want = std::min(size - offset, gtype::BlockSize);
    BudgetShare share = claimAheadBytes(commandBudget(), want);
    if (share.Bytes == 0) return false;
    Ahead<RangeRead> read = startAhead<RangeRead>(
        [server_path = with.Server_path, offset, want, size] {
          return readRange(server_path, offset, want, size);
        },
        true, want);
    with.Reads.push_back(StartedRead{offset, want, std::move(read), std::move(share)});
    with.Asked_to = offset + want;
  }
  return true;
}

void takeReadWithHead(EntryAhead& entry, const std::string& path, ReadWithHead& with) {
  if (with.Reads.empty()) return;
  const std::string local_path = getFullPath(path).first;
  if (!leadsToRead(entry.Head, local_path) || entry.Head.Info.Size != with.Listed_size) return;
  entry.Reads = std::move(with.Reads);
}

RangeRead readRange(const std::string& server_path, std::int64_t offset, std::int64_t want,
                    std::int64_t file_size) {
  RangeRead read{offset, want, {}, {}};
  read.Err = request::GetFile(server_path, offset, want, file_size, read.Bytes);
  return read;
}

}  // namespace obxdb
