// The download list file: its 30-byte index record, loading, and writing the entries.
#include "obxdb/download_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gtype/gtype.h"
#include "gtype/unique_fd.h"
#include "obxdb/download_walk.h"
#include "obxdb/local_fs.h"
#include "obxdb/paths.h"
#include "obxdb/pipeline.h"
#include "obxdb/run_lock.h"
#include "obxdb/run_report.h"
#include "obxdb/state.h"
#include "request/parse.h"
#include "request/request.h"

namespace obxdb {

namespace {

std::string listFilePath() {
  std::string root = gtype::GlobalUserInfo.Local_path;
  return root + gtype::DirectorySeparator + DownloadListName;
}

// Scans the list file from its first byte without holding its entries. A read error ends
// the process: retrying a failing local read would only print the same error without end.
ListFileContent scanListFileOrExit(int fd, const std::string& file_path) {
  ListFileScan scan(false);
  std::string buffer(65536, '\0');
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      gtype::PrintAndExit(gtype::ExitFailure, "Error: read download list cache file %s error:%s\n",
                          file_path.c_str(), errnoText(errno).c_str());
    }
    if (n == 0) return scan.finish();
    scan.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
}

// Downloadlist becomes the one entry of a single server file, and Server_path the root, so
// that getFullPath maps the entry to Local_path/<its server path>.
// The HEAD answer of a single file's download, kept for the entry's turn.
std::optional<request::HeadAnswer> single_file_head;

void listSingleFile(const gtype::ObxFileInfo& info) {
  // The HEAD just answered is the entry's own, and its size the listed one: the entry's
  // turn need not ask again (at depth 1 it does, as it always did).
  single_file_head = request::HeadAnswer{1, info, {}};
  Downloadlistsize.assign(1, info.Size);
  std::string& server_path = gtype::GlobalUserInfo.Server_path;
  std::size_t first = server_path.find_first_not_of('/');
  std::string entry = first == std::string::npos ? std::string() : server_path.substr(first);
  Downloadlist.clear();
  Downloadlist.push_back(std::move(entry));
  server_path = "/";
}

// HEAD of Server_path; ends the process when the server has nothing there.
gtype::ObxFileInfo headServerPathOrExit() {
  gtype::ObxFileInfo info;
  if (request::HeadFile(gtype::GlobalUserInfo.Server_path, info) == 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: Server path %s not found.\n",
                        gtype::GlobalUserInfo.Server_path.c_str());
  }
  return info;
}

void openListFileOrExit() {
  std::string file_path = listFilePath();
  // The dry run reads a list an earlier run left, and without one lists the server into
  // memory.
  if (isDryRun()) {
    fp = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fp < 0 && errno == ENOENT) return;
  } else {
    fp = ::open(file_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  }
  if (fp < 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: open download list cache file %s error:%s\n",
                        file_path.c_str(), errnoText(errno).c_str());
  }
  if (!isDryRun()) holdListFileOrExit(fp, file_path, gtype::GlobalUserInfo.Local_path);
}

// Drops whatever the list file holds so the list can be written from its first byte.
void truncateListFileOrExit() {
  if (isDryRun()) {
    ::close(fp);
    fp = -1;
    return;
  }
  if (::ftruncate(fp, 0) != 0) {
    gtype::PrintAndExit(gtype::ExitFailure,
                        "Error: truncate download list cache file %s error:%s\n",
                        listFilePath().c_str(), errnoText(errno).c_str());
  }
}

// The list being built. The walk writes its entries to a file without a name beside the
// list file (gone with the process, however it ends), and the list file gets them only
// once the walk is over: a run stopped while the server is listed leaves the list file
// empty, and the walk holds no entry in memory however many it finds.
struct Walk {
  gtype::UniqueFd File;
  off_t End = 0;        // bytes in File, pending included
  std::string Pending;  // lines not yet written to File
  std::size_t Listed = 0;
};
Walk walk;

constexpr std::size_t CopyBytes = 65536;

// Ends the process after an entry line could not be written, deleting the list file.
[[noreturn]] void entryWriteErrorAndExit(std::string_view line, const std::string& error_text) {
  gtype::Print("Error: write download sub path %s error:%s\n", std::string(line).c_str(),
               error_text.c_str());
  walk = Walk();
  RemoveDownloadCacheFile();
  gtype::Exit(gtype::ExitFailure);
}

void openWalkFileOrExit() {
  const std::string& root = gtype::GlobalUserInfo.Local_path;
  int fd = ::open(root.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = root + gtype::DirectorySeparator + ".obxdb_kova_walk.XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: open download list cache file %s error:%s\n",
                        listFilePath().c_str(), errnoText(errno).c_str());
  }
  walk = Walk();
  walk.File = gtype::UniqueFd(fd);
}

void flushWalkOrExit() {
  if (walk.Pending.empty()) return;
  const off_t at = walk.End - static_cast<off_t>(walk.Pending.size());
  std::string error_text = writeAllAt(walk.File.get(), walk.Pending, at);
  if (!error_text.empty()) {
    entryWriteErrorAndExit(std::string_view(walk.Pending).substr(0, walk.Pending.find('\n') + 1),
                           error_text);
  }
  walk.Pending.clear();
}

// Copies the walk's entries behind the index record, whole lines at a time, so that a
// failed write names the first entry it held.
void copyWalkToListOrExit() {
  flushWalkOrExit();
  std::string chunk;
  off_t from = 0;
  off_t to = static_cast<off_t>(IndexRecordSize);
  std::string carried;
  while (from < walk.End) {
    chunk.resize(CopyBytes);
    ssize_t n = ::pread(walk.File.get(), chunk.data(), chunk.size(), from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      entryWriteErrorAndExit(carried, n < 0 ? errnoText(errno) : errnoText(EIO));
    }
    chunk.resize(static_cast<std::size_t>(n));
    from += n;
    carried += chunk;
    const std::size_t whole = carried.rfind('\n') + 1;  // the walk writes whole lines only
    if (whole == 0) continue;
    std::string error_text = writeAllAt(fp, std::string_view(carried).substr(0, whole), to);
    if (!error_text.empty()) {
      entryWriteErrorAndExit(std::string_view(carried).substr(0, carried.find('\n') + 1),
                             error_text);
    }
    to += static_cast<off_t>(whole);
    carried.erase(0, whole);
  }
}

}  // namespace

std::string buildIndexRecord(std::int64_t download_index) {
  std::string record = std::to_string(download_index);
  record.resize(IndexRecordSize - 1, 'x');
  record.push_back('\n');
  return record;
}

void ListFileScan::feed(std::string_view bytes) {
  // Only a run that stopped while writing the entries leaves the index record unwritten:
  // the record goes in last, over the hole at the start of the file.
  if (!started_ && !bytes.empty()) {
    started_ = true;
    if (bytes.front() == '\0') {
      result_.State = ListFileState::Unfinished;
      stopped_ = true;
    }
  }
  while (!stopped_ && !bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    if (partial_.empty()) {
      line(bytes.substr(0, end));
    } else {
      partial_.append(bytes.substr(0, end));
      line(partial_);
      partial_.clear();
    }
    bytes.remove_prefix(end + 1);
  }
}

void ListFileScan::line(std::string_view text) {
  if (!record_read_) {
    record_read_ = true;
    // The index is rewritten in place with a fixed length; a record of any other length
    // would overwrite the first entries behind it.
    if (text.size() != IndexRecordSize - 1) {
      result_.State = ListFileState::BadIndex;
      result_.Error = "index record of " + std::to_string(text.size() + 1) + " bytes, not " +
                      std::to_string(IndexRecordSize);
      stopped_ = true;
      return;
    }
    std::string_view digits = text.substr(0, text.find_last_not_of('x') + 1);
    std::optional<std::int64_t> index = request::parseInt64(digits);
    if (!index || *index < 0) {
      result_.State = ListFileState::BadIndex;
      result_.Error = "\"" + std::string(digits) + "\" is not a non-negative decimal number";
      stopped_ = true;
      return;
    }
    result_.Index = *index;
    result_.State = ListFileState::Loaded;
    return;
  }
  // No entry this program writes is empty, and an empty line would still count as an
  // entry for the stored index: such a file cannot be trusted, so the list is built anew.
  if (text.empty()) {
    result_ = ListFileContent{ListFileState::Damaged, 0, {}, 0, ""};
    stopped_ = true;
    return;
  }
  ++result_.Count;
  if (keep_entries_) result_.Entries.emplace_back(text);
}

ListFileContent ListFileScan::finish() { return std::move(result_); }

ListFileContent parseDownloadList(std::string_view content) {
  ListFileScan scan(true);
  scan.feed(content);
  return scan.finish();
}

namespace {

// The answer of the HEAD the load sent, for a list built right after it.
std::optional<gtype::ObxFileInfo> loaded_head;

// At depth 1 the list is built after a HEAD of its own, one request after the other; with
// requests in flight the answer the load took a moment before stands for it, one round
// trip fewer before the first file (10 ms of a 300-file download at 5 ms one way).
gtype::ObxFileInfo headForBuild() {
  std::optional<gtype::ObxFileInfo> known = std::exchange(loaded_head, std::nullopt);
  if (known && pipelineDepth() > 1) return *known;
  return headServerPathOrExit();
}

}  // namespace

void TryLoadDownloadCache() {
  gtype::ObxFileInfo info = headServerPathOrExit();
  if (info.Ftype == "file") {
    listSingleFile(info);
    return;
  }
  openListFileOrExit();
  Downloadlistoffset = 0;
  if (fp < 0) {
    loaded_head = info;
    createDownloadCache();
    return;
  }
  std::string file_path = listFilePath();
  ListFileContent loaded = scanListFileOrExit(fp, file_path);
  switch (loaded.State) {
    case ListFileState::BadIndex:
      gtype::PrintAndExit(gtype::ExitFailure, "Error: download cache parse offset error:%s\n",
                          loaded.Error.c_str());
    case ListFileState::Loaded:
      Downloadlistoffset = loaded.Index;
      Downloadlist.readFrom(fp, static_cast<std::int64_t>(IndexRecordSize),
                            static_cast<std::size_t>(loaded.Count), file_path);
      return;
    case ListFileState::Damaged:
      gtype::Print("Warnning: download list cache file %s damaged, listing the server again\n",
                   file_path.c_str());
      truncateListFileOrExit();
      break;
    case ListFileState::Unfinished:
      truncateListFileOrExit();
      break;
    case ListFileState::Empty:
      break;
  }
  loaded_head = info;
  createDownloadCache();
}

void createDownloadCache() {
  gtype::ObxFileInfo info = headForBuild();
  Downloadlist.clear();
  Downloadlistsize.clear();
  if (info.Ftype == "file") {
    listSingleFile(info);
    if (fp >= 0) {
      openWalkFileOrExit();
      appendDownloadEntryOrExit(Downloadlist[0]);
    }
    noteListedSize(info.Size);
  } else {
    if (fp >= 0) openWalkFileOrExit();
    listObxDir("", "");
  }
  // Entries first, index record last: until the record is written the file starts with a
  // hole of NUL bytes, so a run stopped in between is recognised and lists the server
  // again instead of resuming a list that lacks entries.
  if (fp >= 0) copyWalkToListOrExit();
  writeDownloadIndex(0);
  if (fp >= 0 && info.Ftype != "file") {
    Downloadlist.readFrom(fp, static_cast<std::int64_t>(IndexRecordSize), walk.Listed,
                          listFilePath());
  }
  walk = Walk();
}

void appendDownloadEntryOrExit(const std::string& entry) {
  if (!walk.File.valid()) {
    Downloadlist.push_back(entry);
    return;
  }
  walk.Pending += entry;
  walk.Pending += '\n';
  walk.End += static_cast<off_t>(entry.size() + 1);
  ++walk.Listed;
  if (walk.Pending.size() >= CopyBytes) flushWalkOrExit();
}

void noteListedSize(std::int64_t size) {
  if (Downloadlistsize.size() < MaxListedSizes) Downloadlistsize.push_back(size);
}

std::optional<request::HeadAnswer> takeKnownHead(std::size_t index) {
  if (index != 0 || pipelineDepth() <= 1) return std::nullopt;
  return std::exchange(single_file_head, std::nullopt);
}

std::int64_t listedSize(std::size_t index) {
  return index < Downloadlistsize.size() ? Downloadlistsize[index] : -1;
}

void writeDownloadIndex(std::int64_t download_index) {
  if (fp < 0 || isDryRun()) return;
  std::string error_text = writeAllAt(fp, buildIndexRecord(download_index), 0);
  if (!error_text.empty()) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: write download index error:%s\n",
                        error_text.c_str());
  }
}

void RemoveDownloadCacheFile() {
  const bool held_here = fp >= 0;
  if (fp >= 0) {
    ::close(fp);
    fp = -1;
  }
  if (isDryRun()) return;
  std::string file_path = listFilePath();
  // A list left behind is removed; one that a tree download running now holds is not.
  if (!held_here && isListFileHeld(file_path)) return;
  if (::unlink(file_path.c_str()) != 0 && errno != ENOENT) {
    gtype::Print("Warnning: remove cache file %s error:%s\n", file_path.c_str(),
                 errnoText(errno).c_str());
  }
}

}  // namespace obxdb
