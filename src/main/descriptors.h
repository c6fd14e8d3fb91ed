// The process's descriptor limit and table, made ready before any thread starts.
#pragma once

namespace obxmain {

// Raises the soft limit on open descriptors towards DescriptorsWanted (within the hard
// limit) and makes the process's descriptor table that large at once. Main calls it while
// the process has one thread; it never fails the command, and leaves every descriptor that
// is already open as it is.
void PrepareDescriptors();

}  // namespace obxmain
