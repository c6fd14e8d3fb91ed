// Local file-system steps every command shares: facts of a path, sorted directory reads,
// whole reads and writes of a descriptor, and modification times.
#include "obxdb/local_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gtype/gtype.h"
#include "gtype/unique_fd.h"
#include "gtype/write_all.h"

namespace obxdb {

namespace {

// What gtype::WriteAll's result reads as in our messages.
std::string writeErrorText(int result) {
  // Zero means success, a negative result means a write that made no progress, and a positive one
  // is an errno value: ENOSPC gives strerror's text for a full disk.
  if (result == 0) return "";
  if (result < 0) return "no bytes written";
  return errnoText(result);
}

// closedir also closes the descriptor that fdopendir took over, so once a DirPtr holds the stream,
// nothing else may close read_fd.
struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

}  // namespace

int GetLoaclPathInfo(const std::string& path, gtype::LocalFileInfo& info, int fail_status) {
  info = gtype::LocalFileInfo{};
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    // stat follows links, so a dangling link counts as missing too. ENOTDIR, from a plain file in
    // the middle of the path, is a different value and ends the process.
    if (errno == ENOENT) return 0;
    gtype::PrintAndExit(fail_status, "Error: stat localPath %s error:%s\n", path.c_str(),
                        errnoText(errno).c_str());
  }
  info.Isdir = S_ISDIR(st.st_mode);
  info.Size = st.st_size;
  info.Mtime = st.st_mtim.tv_sec;
  return 1;
}

bool isExistDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opening "." gives the stream a read position of its own; a dup would share dir_fd's, and a
// second listing through the same descriptor would start where the first stopped.
bool readDirAt(int dir_fd, std::vector<DirEntry>& entries, int& error_number) {
  entries.clear();
  // fdopendir takes the descriptor over; the caller keeps its own for the *at calls.
  const int read_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (read_fd < 0) {
    error_number = errno;
    return false;
  }
  DirPtr dir(::fdopendir(read_fd));
  if (!dir) {
    // Saved before close, which may overwrite errno.
    error_number = errno;
    ::close(read_fd);
    return false;
  }
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // zeroed before each call, on the continue path too.
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") {
      errno = 0;
      continue;
    }
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems leave the type unknown. The fallback does not follow links, matching
    // d_type, where a link is DT_LNK; an entry that vanished meanwhile stays in the list as a
    // non-directory.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir =
          ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{std::move(name), is_dir});
    errno = 0;
  }
  if (errno != 0) {
    error_number = errno;
    return false;
  }
  // std::string compares bytes as unsigned values, so "B" comes before "a", and "a-b" before
  // "a.b".
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return true;
}

bool readDirSorted(const std::string& dir_path, std::vector<DirEntry>& entries,
                   std::string& error_text) {
  entries.clear();
  const gtype::UniqueFd dir_fd(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Taken before another call can change errno; it matters only when open failed, since a failing
  // readDirAt overwrites it.
  int error_number = errno;
  if (!dir_fd.valid() || !readDirAt(dir_fd.get(), entries, error_number)) {
    error_text = errnoText(error_number);
    return false;
  }
  return true;
}

std::vector<DirEntry> readWalkDirOrExit(const std::string& path) {
  // The root's path ends with the separator, as the message shows it.
  const std::string dir_path = gtype::GlobalUserInfo.Local_path + gtype::DirectorySeparator + path;
  std::vector<DirEntry> entries;
  std::string error_text;
  if (!readDirSorted(dir_path, entries, error_text)) {
    gtype::PrintAndExit(gtype::ExitFailure, "open local dir %s error:%s\n", dir_path.c_str(),
                        error_text.c_str());
  }
  return entries;
}

std::string setLocalMtime(const std::string& path, std::int64_t mtime) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_NOW makes the kernel use the current time and ignore tv_sec.
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(mtime);
  times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return errnoText(errno);
  return {};
}

bool readToEnd(int fd, std::string& content, std::string& error_text) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Bytes read before the failure stay in content.
      error_text = errnoText(errno);
      return false;
    }
    if (n == 0) return true;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string writeAll(int fd, std::string_view data) {
  return writeErrorText(gtype::WriteAll(fd, data));
}

std::string writeAllAt(int fd, std::string_view data, off_t offset) {
  return writeErrorText(gtype::WriteAll(fd, data, offset));
}

std::string errnoText(int error_number) { return std::strerror(error_number); }

}  // namespace obxdb
