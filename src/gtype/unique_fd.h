// The one owner of a file descriptor; header-only, so the service can use it without obxcore.
#pragma once

#include <unistd.h>

#include <utility>

namespace gtype {

// Move-only owner of a descriptor; closes it when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes now and returns close(2)'s result (0, or -1 with errno set): a write may report
  // its failure only here.
  int close() { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }

  // Closes the descriptor held, ignoring the result, and takes fd over.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace gtype
