// Writing a whole buffer to a descriptor despite short writes and interrupted calls: one
// loop for obxtool and kovad alike; header-only, so kovad uses it without obxcore.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace gtype {

// Writes all of data to fd, with pwrite from offset when offset >= 0, else at the
// descriptor's position. Returns 0; the errno of the write that failed; or -1 when a write
// took no byte, which the next one would not either. Async-signal-safe.
inline int WriteAll(int fd, std::string_view data, off_t offset = -1) {
  while (!data.empty()) {
    const ssize_t n = offset >= 0 ? ::pwrite(fd, data.data(), data.size(), offset)
                                  : ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return -1;
    data.remove_prefix(static_cast<std::size_t>(n));
    if (offset >= 0) offset += n;
  }
  return 0;
}

}  // namespace gtype
