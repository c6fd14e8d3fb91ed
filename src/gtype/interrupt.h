// Ctrl-C and kill during a transfer: one line saying how to go on, then the usual status.
#pragma once

#include <string>

namespace gtype {

// From this call on, SIGINT and SIGTERM end the process through a thread of their own:
// it ends a progress line left open, prints line, flushes and exits with 128 + the
// signal number (130, 143). Resume files are left as a kill -9 at that moment would
// leave them: every write to them is one system call. Call it before any other thread
// starts; the signals are blocked in the caller and in every thread started later.
void CatchInterrupts(const std::string& line);

}  // namespace gtype
