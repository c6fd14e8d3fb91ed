// Requests of the download sent ahead of their turn, from the worker pool.
#include "obxdb/download_ahead.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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
  entry.Share = claimAheadBytes(commandBudget(), want);
  if (entry.Share.Bytes == 0) return entry;
  entry.First = readRange(server_path, *held, want, info.Size);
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
  const std::int64_t offset = *held;
  const std::int64_t want = std::min(listed_size - offset, gtype::BlockSize);
  with.Share = claimAheadBytes(commandBudget(), want);
  if (with.Share.Bytes == 0) return with;
  with.Listed_size = listed_size;
  with.Read = startAhead<RangeRead>([server_path, offset, want, listed_size] {
    return readRange(server_path, offset, want, listed_size);
  });
  return with;
}

void takeReadWithHead(EntryAhead& entry, const std::string& path, ReadWithHead& with) {
  if (!with.Read) return;
  const std::string local_path = getFullPath(path).first;
  if (!leadsToRead(entry.Head, local_path) || entry.Head.Info.Size != with.Listed_size) return;
  entry.First = with.Read->take();
  entry.Share = std::move(with.Share);
}

RangeRead readRange(const std::string& server_path, std::int64_t offset, std::int64_t want,
                    std::int64_t file_size) {
  RangeRead read{offset, want, {}, {}};
  read.Err = request::GetFile(server_path, offset, want, file_size, read.Bytes);
  return read;
}

}  // namespace obxdb
