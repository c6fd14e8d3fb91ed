// The upload command: upload list file, sorted walk, the upload decision, whole-file sends.
#include "obxdb/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "gtype/gtype.h"
#include "gtype/unique_fd.h"
#include "obxdb/block_upload.h"
#include "obxdb/local_fs.h"
#include "obxdb/names.h"
#include "obxdb/paths.h"
#include "obxdb/state.h"
#include "request/request.h"

namespace obxdb {

namespace {

// Consecutive failed reads after which loading gives up instead of trying forever.
constexpr int ListReadAttempts = 3;

std::string uploadListPath() {
  return gtype::GlobalUserInfo.Local_path + gtype::DirectorySeparator + UploadListName;
}

// Directories reached through a link, fifos, devices and sockets are no file objects; a
// fifo would also block the open below forever.
void printNotRegular(const std::string& local_path) {
  gtype::Print("upload file %s skip, not a regular file.\n", local_path.c_str());
}

// A name that the upload list or the service's listings cannot carry is never sent: its
// list line would read back as other names, or the service would list it back changed
// and a mirror download would take the original for extraneous.
bool isUnsendable(const std::string& rel_path, std::string_view name) {
  const char* reason = nullptr;
  switch (localNameProblem(name)) {
    case NameProblem::None: return false;
    case NameProblem::NotUtf8: reason = "the name is not valid UTF-8"; break;
    case NameProblem::LineFeed: reason = "the name cannot be stored in the upload list"; break;
  }
  gtype::Print("Warnning: upload file %s skip, %s\n",
               printableName(getFullPath(rel_path).first).c_str(), reason);
  return true;
}

// The file the interrupted run was working on, taken up before the walk.
void takeUpLastLine(const std::string& last) {
  if (!gtype::GlobalUserInfo.SkipLastFile) {
    uploadFile(last);
    return;
  }
  // Skipped for good: its blocks are never to be resumed; a failure changes nothing.
  const std::string cache_path = getFullPath(last).first + ".kovadat";
  ::unlink(cache_path.c_str());
}

}  // namespace

UploadListContent readUploadList(int fd) {
  UploadListContent content;
  std::string pending;
  char buffer[4096];
  int failures = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string error_text = errnoText(errno);
      gtype::Print("%s\n", error_text.c_str());
      if (++failures >= ListReadAttempts) {
        content.Fatal_error = error_text;
        return content;
      }
      // The bytes delivered before the error count as a line of their own.
      if (!pending.empty()) content.Lines.push_back(std::exchange(pending, {}));
      continue;
    }
    failures = 0;
    // Bytes after the last line feed at the end of the file name nothing.
    if (n == 0) return content;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        pending.push_back(buffer[i]);
      } else if (!pending.empty()) {
        content.Lines.push_back(std::exchange(pending, {}));
      }
    }
  }
}

bool isListablePath(std::string_view rel_path) {
  if (rel_path.empty()) return false;
  std::string_view sep = gtype::DirectorySeparator;
  if (sep.empty()) sep = "/";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = rel_path.find(sep, start);
    std::string_view part = rel_path.substr(start, end == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + sep.size();
  }
}

void LoadUploadList() {
  if (!gtype::GlobalUserInfo.Local_path_is_dir) return;
  const std::string list_path = uploadListPath();
  fp = ::open(list_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fp < 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "open file %s error:%s\n", list_path.c_str(),
                        errnoText(errno).c_str());
  }
  UploadListContent content = readUploadList(fp);
  if (!content.Fatal_error.empty()) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: read upload list file %s error:%s\n",
                        list_path.c_str(), content.Fatal_error.c_str());
  }
  // A line the walk cannot have written (a damaged or edited list) could name a path
  // outside the tree; it is neither trusted as done nor taken up.
  std::string last;
  for (std::string& line : content.Lines) {
    if (!isListablePath(line)) continue;
    last = line;
    Uploadlist[std::move(line)] = 1;
  }
  if (!last.empty()) takeUpLastLine(last);
  if (::lseek(fp, 0, SEEK_END) < 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "%s Seek offset SeekEnd error:%s\n", list_path.c_str(),
                        errnoText(errno).c_str());
  }
}

void UploadPath(const std::string& path) {
  const gtype::UserInfo& info = gtype::GlobalUserInfo;
  if (!info.Local_path_is_dir) {
    uploadFile(path);
    return;
  }
  const std::vector<DirEntry> entries = readWalkDirOrExit(path);
  // A directory's own files come first, then each sub-directory's whole subtree in turn.
  std::vector<std::string> sub_dirs;
  for (const DirEntry& entry : entries) {
    if (isReservedLocalName(entry.Name)) continue;
    std::string rel_path = joinRelative(path, entry.Name);
    if (isUnsendable(rel_path, entry.Name)) continue;
    if (entry.Is_dir) {
      sub_dirs.push_back(std::move(rel_path));
      continue;
    }
    if (Uploadlist.contains(rel_path)) continue;
    // Listed before it is examined: the last line of an interrupted run names the file
    // that was in progress.
    const std::string error_text = writeAll(fp, rel_path + "\n");
    if (!error_text.empty()) {
      gtype::PrintAndExit(gtype::ExitFailure, "write upload cache file error:%s\n",
                          error_text.c_str());
    }
    uploadFile(rel_path);
  }
  for (const std::string& sub_dir : sub_dirs) UploadPath(sub_dir);
}

void RemoveUploadList() {
  if (!gtype::GlobalUserInfo.Local_path_is_dir) return;
  if (fp >= 0) {
    ::close(fp);
    fp = -1;
  }
  const std::string list_path = uploadListPath();
  if (::unlink(list_path.c_str()) != 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "remove cache file %s error:%s\n", list_path.c_str(),
                        errnoText(errno).c_str());
  }
}

std::optional<std::int64_t> checkUploadTime(const std::string& sub_path) {
  const auto [local_path, server_path] = getFullPath(sub_path);
  gtype::LocalFileInfo local;
  if (GetLoaclPathInfo(local_path, local) == 0) return std::nullopt;
  if (local.Isdir) {
    printNotRegular(local_path);
    return std::nullopt;
  }
  const gtype::UserInfo& info = gtype::GlobalUserInfo;
  if (!info.CompareMtime) return local.Mtime;

  gtype::ObxFileInfo remote;
  if (request::HeadFile(server_path, remote) == 0) return local.Mtime;
  if (remote.Local_mtime != local.Mtime) return local.Mtime;
  // An interrupted block upload of this file is finished whatever the times say.
  gtype::LocalFileInfo cache;
  if (GetLoaclPathInfo(local_path + ".kovadat", cache) == 1) return local.Mtime;

  if (!info.NoPrintMsg) {
    gtype::Print("upload file %s skip, local file unchanged.\n", local_path.c_str());
  }
  return std::nullopt;
}

void uploadFile(const std::string& sub_path) {
  const std::optional<std::int64_t> mtime = checkUploadTime(sub_path);
  if (!mtime) return;
  const auto [local_path, server_path] = getFullPath(sub_path);
  // Non-blocking only so that a fifo cannot hang the open; regular files read as usual.
  gtype::UniqueFd file(::open(local_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    gtype::PrintAndExit(gtype::ExitFailure, "Openfile %s error:%s\n", local_path.c_str(),
                        errnoText(errno).c_str());
  }
  struct stat st {};
  if (::fstat(file.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
    printNotRegular(local_path);
    return;
  }
  const off_t size = ::lseek(file.get(), 0, SEEK_END);
  if (size < 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "Seekend %s error:%s\n", local_path.c_str(),
                        errnoText(errno).c_str());
  }
  if (size > BigFileThreshold) {
    uploadBigFile(local_path, server_path, size, *mtime);
    return;
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(size));
  std::string error_text;
  bool is_read = ::lseek(file.get(), 0, SEEK_SET) == 0;
  if (!is_read) error_text = errnoText(errno);
  if (is_read) is_read = readToEnd(file.get(), content, error_text);
  if (!is_read) {
    gtype::PrintAndExit(gtype::ExitFailure, "readall %s data error:%s\n", local_path.c_str(),
                        error_text.c_str());
  }
  const bool is_quiet = gtype::GlobalUserInfo.NoPrintMsg;
  if (!is_quiet) gtype::Print("upload file %s ...", local_path.c_str());
  request::UploadFile(server_path, content, size, *mtime);
  if (!is_quiet) gtype::Print("\b\b\bsuccess\n");
}

}  // namespace obxdb
