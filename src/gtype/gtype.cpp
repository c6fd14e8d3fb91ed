// The process-wide settings and the output and exit helpers every package uses.
#include "gtype/gtype.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace gtype {

UserInfo GlobalUserInfo;
std::string DirectorySeparator;

namespace {
std::atomic<bool> error_reported{false};
}  // namespace

void Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  // A whole line may wait in the buffer until the program waits for the service or ends;
  // text without a final line feed (a progress redraw, a prompt-like message) shows at once.
  std::string_view text(format);
  if (text.empty() || text.back() != '\n') std::fflush(stdout);
}

void PrintBytes(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  if (bytes.empty() || bytes.back() != '\n') std::fflush(stdout);
}

void Exit(int status) {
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
