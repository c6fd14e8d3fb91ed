// Stable storage before an answer: flushes of files and of the folders a request changed.
#include "service/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "service/unique_fd.h"

namespace service {

namespace {

std::atomic<bool> syncing{true};

struct Pending {
  dev_t Device;
  ino_t Inode;
  UniqueFd Fd;  // a descriptor of its own: the caller's may be closed before the answer
};

// Each connection is served on a thread of its own, one request after the
// other, so what this thread remembered belongs to the request it serves.
thread_local std::vector<Pending> pending;
// A folder that had to be flushed at once (no descriptor left to keep) and failed.
thread_local int failed_early = 0;

int retried(int (*call)(int), int fd) {
  int result = 0;
  do {
    result = call(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

}  // namespace

void SetSyncing(bool on) { syncing = on; }
bool Syncing() { return syncing; }

int SyncData(int fd) { return syncing ? retried(fdatasync, fd) : 0; }

void StartWriteback(int fd) {
  if (syncing) {
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
}

void SyncFolderLater(int dir_fd) {
  struct stat st {};
  if (!syncing || fstat(dir_fd, &st) != 0) {
    return;
  }
  for (const Pending& p : pending) {
    if (p.Device == st.st_dev && p.Inode == st.st_ino) {
      return;
    }
  }
  UniqueFd own(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) {
    const int err = retried(fsync, dir_fd);
    failed_early = failed_early == 0 ? err : failed_early;
    return;
  }
  pending.push_back({st.st_dev, st.st_ino, std::move(own)});
}

int FlushFolders() {
  int first = std::exchange(failed_early, 0);
  for (const Pending& p : std::exchange(pending, {})) {
    const int err = retried(fsync, p.Fd.get());
    first = first == 0 ? err : first;
  }
  return first;
}

}  // namespace service
