// The download list file: its 30-byte index record, loading, and writing the entries.
#include "obxdb/download_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "gtype/gtype.h"
#include "obxdb/download_walk.h"
#include "obxdb/local_fs.h"
#include "obxdb/paths.h"
#include "obxdb/state.h"
#include "request/parse.h"
#include "request/request.h"

namespace obxdb {

namespace {

std::string listFilePath() {
  std::string root = gtype::GlobalUserInfo.Local_path;
  return root + gtype::DirectorySeparator + DownloadListName;
}

// The whole list file from its first byte. A read error ends the process: retrying a
// failing local read would only print the same error without end.
std::string readListFileOrExit(int fd, const std::string& file_path) {
  std::string content;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      gtype::PrintAndExit(gtype::ExitFailure, "Error: read download list cache file %s error:%s\n",
                          file_path.c_str(), errnoText(errno).c_str());
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

// Downloadlist becomes the one entry of a single server file, and Server_path the root, so
// that getFullPath maps the entry to Local_path/<its server path>.
void listSingleFile() {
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
  fp = ::open(file_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fp < 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: open download list cache file %s error:%s\n",
                        file_path.c_str(), errnoText(errno).c_str());
  }
}

// Drops whatever the list file holds so the list can be written from its first byte.
void truncateListFileOrExit() {
  if (::ftruncate(fp, 0) != 0) {
    gtype::PrintAndExit(gtype::ExitFailure,
                        "Error: truncate download list cache file %s error:%s\n",
                        listFilePath().c_str(), errnoText(errno).c_str());
  }
}

}  // namespace

std::string buildIndexRecord(std::int64_t download_index) {
  std::string record = std::to_string(download_index);
  record.resize(IndexRecordSize - 1, 'x');
  record.push_back('\n');
  return record;
}

ListFileContent parseDownloadList(std::string_view content) {
  ListFileContent result;
  // Only a run that stopped while writing the entries leaves the index record unwritten:
  // the record goes in last, over the hole at the start of the file.
  if (!content.empty() && content.front() == '\0') {
    result.State = ListFileState::Unfinished;
    return result;
  }
  std::size_t end = content.rfind('\n');
  if (end == std::string_view::npos) return result;
  content = content.substr(0, end + 1);

  std::size_t line_end = content.find('\n');
  std::string_view record = content.substr(0, line_end);
  // The index is rewritten in place with a fixed length; a record of any other length
  // would overwrite the first entries behind it.
  if (record.size() != IndexRecordSize - 1) {
    result.State = ListFileState::BadIndex;
    result.Error = "index record of " + std::to_string(record.size() + 1) + " bytes, not " +
                   std::to_string(IndexRecordSize);
    return result;
  }
  std::string_view digits = record.substr(0, record.find_last_not_of('x') + 1);
  std::optional<std::int64_t> index = request::parseInt64(digits);
  if (!index || *index < 0) {
    result.State = ListFileState::BadIndex;
    result.Error = "\"" + std::string(digits) + "\" is not a non-negative decimal number";
    return result;
  }
  result.Index = *index;

  // No entry this program writes is empty, and an empty line would still count as an
  // entry for the stored index: such a file cannot be trusted, so the list is built anew.
  std::string_view rest = content.substr(line_end + 1);
  while (!rest.empty()) {
    std::size_t next = rest.find('\n');
    std::string_view line = rest.substr(0, next);
    if (line.empty()) return ListFileContent{ListFileState::Damaged, 0, {}, ""};
    result.Entries.emplace_back(line);
    rest.remove_prefix(next + 1);
  }
  result.State = ListFileState::Loaded;
  return result;
}

void TryLoadDownloadCache() {
  gtype::ObxFileInfo info = headServerPathOrExit();
  if (info.Ftype == "file") {
    listSingleFile();
    return;
  }
  openListFileOrExit();
  Downloadlistoffset = 0;
  std::string file_path = listFilePath();
  ListFileContent loaded = parseDownloadList(readListFileOrExit(fp, file_path));
  switch (loaded.State) {
    case ListFileState::BadIndex:
      gtype::PrintAndExit(gtype::ExitFailure, "Error: download cache parse offset error:%s\n",
                          loaded.Error.c_str());
    case ListFileState::Loaded:
      Downloadlistoffset = loaded.Index;
      Downloadlist = std::move(loaded.Entries);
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
  createDownloadCache();
}

void createDownloadCache() {
  gtype::ObxFileInfo info = headServerPathOrExit();
  Downloadlist.clear();
  Downloadlistsize.clear();
  if (info.Ftype == "file") {
    listSingleFile();
    Downloadlistsize.push_back(info.Size);
  } else {
    listObxDir("", "");
  }
  // Entries first, index record last: until the record is written the file starts with a
  // hole of NUL bytes, so a run stopped in between is recognised and lists the server
  // again instead of resuming a list that lacks entries.
  off_t offset = static_cast<off_t>(IndexRecordSize);
  for (const std::string& entry : Downloadlist) {
    std::string line = entry + "\n";
    std::string error_text = writeAllAt(fp, line, offset);
    if (!error_text.empty()) {
      gtype::Print("Error: write download sub path %s error:%s\n", line.c_str(),
                   error_text.c_str());
      RemoveDownloadCacheFile();
      gtype::Exit(gtype::ExitFailure);
    }
    offset += static_cast<off_t>(line.size());
  }
  writeDownloadIndex(0);
}

void writeDownloadIndex(std::int64_t download_index) {
  if (fp < 0) return;
  std::string error_text = writeAllAt(fp, buildIndexRecord(download_index), 0);
  if (!error_text.empty()) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: write download index error:%s\n",
                        error_text.c_str());
  }
}

void RemoveDownloadCacheFile() {
  if (fp >= 0) {
    ::close(fp);
    fp = -1;
  }
  std::string file_path = listFilePath();
  if (::unlink(file_path.c_str()) != 0 && errno != ENOENT) {
    gtype::Print("Warnning: remove cache file %s error:%s\n", file_path.c_str(),
                 errnoText(errno).c_str());
  }
}

}  // namespace obxdb
