// One run per folder: the lock on the open list file.
#include "obxdb/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "gtype/gtype.h"
#include "obxdb/local_fs.h"

namespace obxdb {

namespace {

constexpr int ListOpenFlags = O_RDWR | O_CREAT | O_CLOEXEC;

// The holder of the lock on fd's file, as the kernel lists it; 0 when it just let go.
pid_t holderOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  std::ifstream in("/proc/locks");
  std::stringstream text;
  text << in.rdbuf();
  return flockHolderIn(text.str(), st.st_dev, st.st_ino);
}

// True when list_path still names the file open as fd: the run before may have removed it
// (its last step) between this run's open and its lock.
bool stillNamed(int fd, const std::string& list_path) {
  struct stat open_st {};
  struct stat named_st {};
  if (::fstat(fd, &open_st) != 0 || ::stat(list_path.c_str(), &named_st) != 0) return false;
  return open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino;
}

[[noreturn]] void inUseAndExit(const std::string& folder, pid_t pid) {
  const std::string holder = pid > 0 ? std::to_string(pid) : "unknown";
  gtype::PrintAndExit(gtype::ExitFailure, "Error: %s is in use by another obxtool run (pid %s)\n",
                      folder.c_str(), holder.c_str());
}

}  // namespace

pid_t flockHolderIn(const std::string& proc_locks, dev_t dev, ino_t ino) {
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", ::major(dev), ::minor(dev),
                static_cast<unsigned long long>(ino));
  std::istringstream lines(proc_locks);
  std::string line;
  while (std::getline(lines, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters are marked "->".
    std::istringstream fields(line);
    std::string number, kind, mode, access, file;
    long pid = 0;
    if (!(fields >> number >> kind >> mode >> access >> pid >> file)) continue;
    if (kind == "FLOCK" && file == wanted && pid > 0) return static_cast<pid_t>(pid);
  }
  return 0;
}

void holdListFileOrExit(int& fd, const std::string& list_path, const std::string& folder) {
  // A few rounds are enough: each one means another run ended and removed its list.
  for (int round = 0; round < 100; ++round) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return;  // a file system without locks: as before
      inUseAndExit(folder, holderOf(fd));
    }
    if (stillNamed(fd, list_path)) return;
    ::close(fd);
    fd = ::open(list_path.c_str(), ListOpenFlags, 0644);
    if (fd < 0) {
      gtype::PrintAndExit(gtype::ExitFailure, "open file %s error:%s\n", list_path.c_str(),
                          errnoText(errno).c_str());
    }
  }
  inUseAndExit(folder, 0);
}

bool isListFileHeld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace obxdb
