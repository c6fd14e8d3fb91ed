// Path mapping, local file facts and the name rules every walk shares.
#include "obxdb/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace obxdb {

namespace {

std::string trimTrailing(std::string text, std::string_view chars) {
  if (chars.empty()) return text;
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.pop_back();
  return text;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty() || from == to) return text;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace

std::pair<std::string, std::string> getFullPath(const std::string& sub_path) {
  const gtype::UserInfo& info = gtype::GlobalUserInfo;
  if (sub_path.empty()) return {info.Local_path, info.Server_path};
  const std::string& sep = gtype::DirectorySeparator;
  std::string local = trimTrailing(info.Local_path, sep) + sep + sub_path;
  std::string server = trimTrailing(info.Server_path, "/") + "/" + replaceAll(sub_path, sep, "/");
  return {local, server};
}

int GetLoaclPathInfo(const std::string& path, gtype::LocalFileInfo& info, int fail_status) {
  info = gtype::LocalFileInfo{};
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    gtype::Print("Error: stat localPath %s error:%s\n", path.c_str(), errnoText(errno).c_str());
    gtype::Exit(fail_status);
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

bool isReservedLocalName(std::string_view name) {
  if (name == UploadListName) return true;
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.substr(dot) == ".kovadat") return true;
  return name == DownloadListName;
}

bool isUnusableName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos;
}

bool isReservedServerName(std::string_view rel_path) {
  return rel_path == "logs" || rel_path == "bigfile" || rel_path == "recycle";
}

std::string joinRelative(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + gtype::DirectorySeparator + name;
}

bool readDirSorted(const std::string& dir_path, std::vector<DirEntry>& entries,
                   std::string& error_text) {
  entries.clear();
  DIR* dir = opendir(dir_path.c_str());
  if (dir == nullptr) {
    error_text = errnoText(errno);
    return false;
  }
  int dir_fd = dirfd(dir);
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{std::move(name), is_dir});
    errno = 0;
  }
  int read_errno = errno;
  closedir(dir);
  if (read_errno != 0) {
    error_text = errnoText(read_errno);
    return false;
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return true;
}

std::vector<DirEntry> readWalkDir(const std::string& path) {
  // The root's path ends with the separator, as the message shows it.
  const std::string dir_path = gtype::GlobalUserInfo.Local_path + gtype::DirectorySeparator + path;
  std::vector<DirEntry> entries;
  std::string error_text;
  if (!readDirSorted(dir_path, entries, error_text)) {
    gtype::Print("open local dir %s error:%s\n", dir_path.c_str(), error_text.c_str());
    gtype::Exit(gtype::ExitFailure);
  }
  return entries;
}

std::string setLocalMtime(const std::string& path, std::int64_t mtime) {
  struct timespec times[2];
  times[0].tv_sec = 0;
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
      error_text = errnoText(errno);
      return false;
    }
    if (n == 0) return true;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string errnoText(int error_number) { return std::strerror(error_number); }

}  // namespace obxdb
