// Ctrl-C and kill during a transfer. The signals are taken by sigwait on a thread of their
// own rather than by a handler, so printing and flushing use the ordinary, locked stdio
// while upload workers and the main thread may be in the middle of anything.
#include "gtype/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "gtype/gtype.h"

namespace gtype {

namespace {

// Written before the thread starts and only read by it.
std::string interrupt_line;

[[noreturn]] void waitAndEnd(sigset_t signals) {
  int signal_number = 0;
  while (sigwait(&signals, &signal_number) != 0) {
  }
  // Holding the stream's lock to the end keeps any later progress redraw off the screen.
  flockfile(stdout);
  if (!OutputAtLineStart()) std::fputs("\n", stdout);
  std::fputs(interrupt_line.c_str(), stdout);
  Exit(128 + signal_number);
}

}  // namespace

sigset_t interruptSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

void CatchInterrupts(const std::string& line) {
  interrupt_line = line;
  sigset_t signals = interruptSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    std::thread(waitAndEnd, signals).detach();
  } catch (const std::system_error&) {
    // Without the thread the signals keep their default action: the process ends as
    // before, resume files intact, just without the line.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
}

}  // namespace gtype
