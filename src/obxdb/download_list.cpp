// The download list file with its 30-byte index record, and the server walk that fills it.
#include "obxdb/download_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>
#include <utility>

#include "gtype/gtype.h"
#include "obxdb/listing_guard.h"
#include "obxdb/local_dirs.h"
#include "obxdb/names.h"
#include "obxdb/paths.h"
#include "obxdb/state.h"
#include "request/request.h"
#include "request/url.h"

namespace obxdb {

namespace {

std::string listFilePath() {
  std::string root = gtype::GlobalUserInfo.Local_path;
  return root + gtype::DirectorySeparator + DownloadListName;
}

// The list file keeps one entry per line without escaping, so a line feed inside a name
// would come back as two entries; a NUL byte would cut the local path short.
bool isStorableName(std::string_view name) {
  return name.find('\n') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Length of ".tem.kovadat", which the temp file of every download adds to the name.
constexpr std::size_t TempSuffixBytes = 12;

// The longest name the local file system takes in the root; a file also needs room for
// its temp file's suffix.
std::size_t localNameMax() {
  long max = ::pathconf(gtype::GlobalUserInfo.Local_path.c_str(), _PC_NAME_MAX);
  return max > 0 ? static_cast<std::size_t>(max) : NAME_MAX;
}

// Writes all of data at offset; returns the error text, or "" on success.
std::string writeAllAt(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoText(errno);
    }
    if (n == 0) return "no bytes written";
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return "";
}

// The whole list file from its first byte. A read error ends the process: retrying a
// failing local read would only print the same error without end.
std::string readListFile(int fd, const std::string& file_path) {
  std::string content;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      gtype::Print("Error: read download list cache file %s error:%s\n", file_path.c_str(),
                   errnoText(errno).c_str());
      gtype::Exit(gtype::ExitFailure);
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
gtype::ObxFileInfo headServerPath() {
  gtype::ObxFileInfo info;
  if (request::HeadFile(gtype::GlobalUserInfo.Server_path, info) == 0) {
    gtype::Print("Error: Server path %s not found.\n",
                 gtype::GlobalUserInfo.Server_path.c_str());
    gtype::Exit(gtype::ExitFailure);
  }
  return info;
}

void openListFile() {
  std::string file_path = listFilePath();
  fp = ::open(file_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fp < 0) {
    gtype::Print("Error: open download list cache file %s error:%s\n", file_path.c_str(),
                 errnoText(errno).c_str());
    gtype::Exit(gtype::ExitFailure);
  }
}

// Drops whatever the list file holds so the list can be written from its first byte.
void truncateListFile() {
  if (::ftruncate(fp, 0) != 0) {
    gtype::Print("Error: truncate download list cache file %s error:%s\n",
                 listFilePath().c_str(), errnoText(errno).c_str());
    gtype::Exit(gtype::ExitFailure);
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
  gtype::ObxFileInfo info = headServerPath();
  if (info.Ftype == "file") {
    listSingleFile();
    return;
  }
  openListFile();
  Downloadlistoffset = 0;
  std::string file_path = listFilePath();
  ListFileContent loaded = parseDownloadList(readListFile(fp, file_path));
  switch (loaded.State) {
    case ListFileState::BadIndex:
      gtype::Print("Error: download cache parse offset error:%s\n", loaded.Error.c_str());
      gtype::Exit(gtype::ExitFailure);
    case ListFileState::Loaded:
      Downloadlistoffset = loaded.Index;
      Downloadlist = std::move(loaded.Entries);
      return;
    case ListFileState::Damaged:
      gtype::Print("Warnning: download list cache file %s damaged, listing the server again\n",
                   file_path.c_str());
      truncateListFile();
      break;
    case ListFileState::Unfinished:
      truncateListFile();
      break;
    case ListFileState::Empty:
      break;
  }
  createDownloadCache();
}

void createDownloadCache() {
  gtype::ObxFileInfo info = headServerPath();
  Downloadlist.clear();
  if (info.Ftype == "file") {
    listSingleFile();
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

void listObxDir(const std::string& path, const std::string& iter) {
  std::string server_path = getFullPath(path).second;
  const std::size_t name_max = localNameMax();
  // The list keeps every entry, so a name the folder served before is caught too.
  ListingGuard guard{server_path, true, iter, {}, {}, {}};
  // Pages are fetched in a loop rather than by recursion, so a folder of many pages does
  // not deepen the stack.
  for (;;) {
    gtype::ObxlistInfo page;
    if (request::ListDir(server_path, guard.Sent, page) == 0) {
      gtype::Print("Waring: list obx service %s not exsit.\n", path.c_str());
      return;
    }
    checkListingPage(guard, page);
    for (const gtype::ObxListFileNode& node : page.Files) {
      if (isUnusableName(node.Name)) continue;
      std::string sub_path = joinRelative(path, node.Name);
      if (!isStorableName(node.Name)) {
        gtype::Print("Warnning: download %s skip, the name cannot be stored in the download list\n",
                     printableName(sub_path).c_str());
        continue;
      }
      // Such a name would stop every run at the same entry, as a directory that cannot be
      // made or a temp file that cannot be opened.
      const std::size_t room = node.Type == "folder" || name_max < TempSuffixBytes
                                   ? name_max
                                   : name_max - TempSuffixBytes;
      if (node.Name.size() > room) {
        gtype::Print("Warnning: download %s skip, the name is too long for the local file system\n",
                     printableName(sub_path).c_str());
        continue;
      }
      if (node.Type == "folder") {
        tryMkdir(sub_path);
        listObxDir(sub_path, "");
        continue;
      }
      if (isReservedServerName(sub_path)) continue;
      Downloadlist.push_back(std::move(sub_path));
    }
    if (!nextListingPage(guard, page.Iter)) return;
  }
}

void tryMkdir(const std::string& path) {
  // A mirror deletes links, and the download then makes the directories it needs; making
  // them now through a link would write outside the root.
  if (gtype::GlobalUserInfo.DeleteExtraneousFiles && isLinkOnTheWay(path)) return;
  std::string local_path = getFullPath(path).first;
  gtype::LocalFileInfo info;
  if (GetLoaclPathInfo(local_path, info) == 1) {
    if (info.Isdir) return;
    gtype::Print("mkdir local dir %s error:type is file\n", local_path.c_str());
    RemoveDownloadCacheFile();
    gtype::Exit(gtype::ExitFailure);
  }
  if (::mkdir(local_path.c_str(), 0755) != 0) {
    gtype::Print("mkdir local dir %s error:%s\n", local_path.c_str(), errnoText(errno).c_str());
    RemoveDownloadCacheFile();
    gtype::Exit(gtype::ExitFailure);
  }
  // The walk and the download write into the directory next: a umask that takes the
  // owner's write or search bit would make every later step fail.
  struct stat st {};
  if (::stat(local_path.c_str(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) {
    ::chmod(local_path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  }
}

void writeDownloadIndex(std::int64_t download_index) {
  if (fp < 0) return;
  std::string error_text = writeAllAt(fp, buildIndexRecord(download_index), 0);
  if (!error_text.empty()) {
    gtype::Print("Error: write download index error:%s\n", error_text.c_str());
    gtype::Exit(gtype::ExitFailure);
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
