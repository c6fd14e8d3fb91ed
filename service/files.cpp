// Temp files and small files: what the store and the uploads write through.
#include "service/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "service/durable.h"
#include "src/gtype/write_all.h"

namespace service {

namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::atomic<std::uint64_t> temp_counter{0};

UniqueFd openDir(int dir_fd, const char* name) {
  return UniqueFd(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

std::string NewTempName() {
  return "t" + std::to_string(getpid()) + "-" + std::to_string(++temp_counter);
}

std::string ErrnoText(int err) { return std::string("error: ") + std::strerror(err); }

TempFile::TempFile(TempFile&& other) noexcept
    : dir_fd_(other.dir_fd_), name_(std::exchange(other.name_, {})), fd_(std::move(other.fd_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    dir_fd_ = other.dir_fd_;
    name_ = std::exchange(other.name_, {});
    fd_ = std::move(other.fd_);
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  fd_.reset();
  if (!name_.empty()) {
    unlinkat(dir_fd_, name_.c_str(), 0);
    name_.clear();
  }
}

TempFile NewTempFileIn(int tmp_fd, std::string& error) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string name = NewTempName();
    UniqueFd fd(openat(tmp_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) {
      return TempFile(tmp_fd, std::move(name), std::move(fd));
    }
    if (errno != EEXIST) {
      break;
    }
  }
  error = ErrnoText(errno);
  return {};
}

TempFile WriteTempFile(int tmp_fd, std::string_view content, std::string& error) {
  TempFile file = NewTempFileIn(tmp_fd, error);
  if (!error.empty()) {
    return file;
  }
  // A write that took no byte would take none the next time either.
  if (const int result = gtype::WriteAll(file.fd(), content); result != 0) {
    error = ErrnoText(result < 0 ? EIO : result);
    return file;
  }
  StartWriteback(file.fd());
  return file;
}

std::string ReplaceSmallFileVia(int tmp_fd, int dir_fd, const std::string& name, std::string_view content) {
  std::string error;
  TempFile file = WriteTempFile(tmp_fd, content, error);
  if (!error.empty()) {
    return error;
  }
  if (const int err = SyncData(file.fd()); err != 0) {
    return ErrnoText(err);
  }
  if (file.Close() != 0 || renameat(tmp_fd, file.name().c_str(), dir_fd, name.c_str()) != 0) {
    return ErrnoText(errno);
  }
  file.Committed();
  SyncFolderLater(dir_fd);
  return {};
}

std::optional<std::string> ReadSmallFile(int dir_fd, const std::string& name) {
  // A listing reads the sidecar of every entry; under relatime the first
  // read after a write would also write the sidecar's inode back. Only the
  // owner may ask for O_NOATIME: a file put there by another user is read
  // the usual way.
  UniqueFd fd(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME));
  if (!fd.valid() && errno == EPERM) {
    fd = UniqueFd(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd.valid()) {
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  while (text.size() < (1u << 20)) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    // Small files are replaced by rename, never grown in place, so a short
    // read is the end: one read call fewer on every listed entry.
    if (static_cast<std::size_t>(n) < sizeof buffer) {
      break;
    }
  }
  return text;
}

void RemoveTree(int dir_fd, const std::string& name) {
  if (unlinkat(dir_fd, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) {
    return;
  }
  const UniqueFd sub = openDir(dir_fd, name.c_str());
  if (DirPtr dir{sub.valid() ? fdopendir(dup(sub.get())) : nullptr}) {
    std::vector<std::string> names;
    while (const dirent* d = readdir(dir.get())) {
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
        names.emplace_back(d->d_name);
      }
    }
    for (const auto& child : names) {
      RemoveTree(sub.get(), child);
    }
  }
  unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace service
