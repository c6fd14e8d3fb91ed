// The process-wide settings and the output and exit helpers every package uses.
#include "gtype/gtype.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace gtype {

UserInfo GlobalUserInfo;
std::string DirectorySeparator;

namespace {
std::atomic<bool> error_reported{false};
// Changed only under the stream's lock, so whoever holds the lock reads it settled.
std::atomic<bool> at_line_start{true};
std::atomic<ExitHook> exit_hook{nullptr};
}  // namespace

void Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  const int size = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  PrintBytes(text);
}

void PrintBytes(std::string_view bytes) {
  flockfile(stdout);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  // A whole line may wait in the buffer until the program waits for the service or ends;
  // text without a final line feed (a progress redraw, a prompt-like message) shows at once.
  if (bytes.empty() || bytes.back() != '\n') std::fflush(stdout);
  if (!bytes.empty()) at_line_start.store(bytes.back() == '\n');
  funlockfile(stdout);
}

bool OutputAtLineStart() { return at_line_start.load(); }

void SetExitHook(ExitHook hook) { exit_hook.store(hook); }

void Exit(int status) {
  // Taken once: the hook may print, and whatever ends the process after it goes straight out.
  if (ExitHook hook = exit_hook.exchange(nullptr)) status = hook(status);
  std::fflush(stdout);
  // _exit skips atexit handlers and static destructors, which could race with upload
  // workers still using the curl library or the block table.
  _exit(status);
}

void PrintAndExit(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  Exit(status);
}

void MarkError() { error_reported.store(true); }

int FinalStatus() { return error_reported.load() ? ExitFailure : 0; }

}  // namespace gtype
