// The process's descriptor limit and table, made ready before any thread starts: one piece
// for obxtool and kovad alike; header-only, so kovad uses it without obxcore.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace gtype {

// Raises the soft limit on open descriptors towards `wanted` (within the hard limit) and
// makes the process's descriptor table that large at once. Call it while the process has
// one thread. It never fails, and leaves every descriptor already open as it is.
//
// The kernel grows the table when a descriptor past its end is opened. With more than one
// thread each growth waits for an RCU grace period, and every thread that opens a socket
// meanwhile waits with it: workers starting in a burst each opened their connection
// milliseconds late (300 small files over a 2.4 ms round trip: 0.084 to 0.104 s, against
// 0.066 to 0.073 s with the table made large first). One descriptor at the top of the
// usable range makes it large now; F_DUPFD takes the lowest free one from there, so no
// descriptor the process was given is touched.
inline void PrepareDescriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(limit.rlim_max, wanted);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const rlim_t usable = limit.rlim_cur == RLIM_INFINITY ? wanted : std::min(limit.rlim_cur, wanted);
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return;
  const int top = ::fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(usable) - 1);
  if (top >= 0) ::close(top);
  ::close(probe);
}

}  // namespace gtype
