// The process's descriptor limit and table, made ready before any thread starts.
#include "main/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace obxmain {

namespace {

// Each worker's libcurl handle holds a few descriptors while it lives (its connection and
// the wake-up pair of its transfer loop), so a command with a few hundred workers holds
// around a thousand: at the usual soft limit of 1024 the last connections would fail.
constexpr rlim_t DescriptorsWanted = 4096;

}  // namespace

void PrepareDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < DescriptorsWanted) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? DescriptorsWanted
                                                      : std::min(limit.rlim_max, DescriptorsWanted);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const rlim_t usable = limit.rlim_cur == RLIM_INFINITY ? DescriptorsWanted
                                                        : std::min(limit.rlim_cur, DescriptorsWanted);
  // The kernel grows the table when a descriptor past its end is opened. With more than one
  // thread each growth waits for an RCU grace period, and every thread that opens a socket
  // meanwhile waits with it: workers starting in a burst each opened their connection
  // milliseconds late (300 small files over a 2.4 ms round trip: 0.084 to 0.104 s, against
  // 0.066 to 0.073 s with the table made large here). One descriptor at the top of the
  // usable range makes it large now; F_DUPFD takes the lowest free one from there, so no
  // descriptor the process was given is touched.
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return;
  const int top = ::fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(usable) - 1);
  if (top >= 0) ::close(top);
  ::close(probe);
}

}  // namespace obxmain
