// Ctrl-C and kill during a transfer: one line saying how to go on, then the usual status.
#pragma once

#include <signal.h>

#include <string>

namespace gtype {

// From this call on, SIGINT and SIGTERM end the process through a thread of their own:
// it ends a progress line left open, prints line, flushes and exits with 128 + the
// signal number (130, 143). Resume files are left as a kill -9 at that moment would
// leave them: every write to them is one system call. The signals are blocked in the
// caller and in every thread started later; a thread started before must have them blocked
// already (interruptSignals), or it would take them with their default action.
void CatchInterrupts(const std::string& line);

// The signals CatchInterrupts takes: SIGINT and SIGTERM.
sigset_t interruptSignals();

}  // namespace gtype
