// Temp files and small files: what the store and the uploads write through.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "service/unique_fd.h"

namespace service {

// A file being written in a tmp directory. Unlinked on destruction
// unless a commit renamed it away.
class TempFile {
 public:
  TempFile() = default;
  TempFile(int dir_fd, std::string name, UniqueFd fd)
      : dir_fd_(dir_fd), name_(std::move(name)), fd_(std::move(fd)) {}
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // Closes the descriptor, reporting close(2)'s failure as -1 with errno.
  int Close() { return fd_.close(); }
  // The file was renamed away: nothing left to unlink.
  void Committed() { name_.clear(); }

 private:
  void discard();
  int dir_fd_ = -1;
  std::string name_;
  UniqueFd fd_;
};

// Creates an empty temp file in tmp_fd; error set when it cannot.
TempFile NewTempFileIn(int tmp_fd, std::string& error);

// A fresh name for something in a tmp directory.
std::string NewTempName();

// A temp file in tmp_fd holding content, its writeback started (see
// StartWriteback), not yet flushed; error set when it cannot be written.
TempFile WriteTempFile(int tmp_fd, std::string_view content, std::string& error);

// Writes content to a temp file in tmp_fd, flushes it and renames it to
// dir_fd/name (on the same file system), dir_fd flushed before the answer;
// "" or an error.
std::string ReplaceSmallFileVia(int tmp_fd, int dir_fd, const std::string& name, std::string_view content);

// Reads a small file (up to 1 MiB) below dir_fd, not following links.
std::optional<std::string> ReadSmallFile(int dir_fd, const std::string& name);

// Removes name below dir_fd and, for a directory, everything in it.
void RemoveTree(int dir_fd, const std::string& name);

// "error: " and strerror(err).
std::string ErrnoText(int err);

}  // namespace service
