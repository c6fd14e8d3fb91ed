// The bucket password off the command line: from the environment or asked for on the
// terminal, so it shows neither in /proc/PID/cmdline nor in the shell's history.
#include "main/password.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gtype/gtype.h"
#include "gtype/write_all.h"

namespace obxmain {

namespace {

// Read by the signal handler, so plain data written before the handler is installed.
struct termios saved_mode;
int prompt_fd = -1;

// Ctrl-C at the prompt must not leave the user's shell without echo. The signal then ends
// the process as it would have anyway; nothing was printed yet, and stdio is not safe here.
extern "C" void restoreEchoAndDie(int signal_number) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
  if (prompt_fd >= 0) gtype::WriteAll(prompt_fd, "\n");
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// The prompt goes to the terminal the answer comes from, not to standard output: with
// `obxtool ... | grep x` or `> log` the user still sees the question.
int openPromptTerminal() {
  const char* name = ::ttyname(STDIN_FILENO);
  int fd = name != nullptr ? ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1;
  return fd >= 0 ? fd : ::dup(STDOUT_FILENO);
}

// One line from standard input without its line feed; end of input ends it too.
std::string readLine() {
  std::string line;
  char byte = 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == '\n') break;
    line.push_back(byte);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string askOnTerminal(const std::string& bucket) {
  std::fflush(stdout);
  prompt_fd = openPromptTerminal();
  const bool have_mode = ::tcgetattr(STDIN_FILENO, &saved_mode) == 0;
  struct sigaction restore {}, old_int {}, old_term {}, old_hup {};
  if (have_mode) {
    restore.sa_handler = restoreEchoAndDie;
    sigemptyset(&restore.sa_mask);
    ::sigaction(SIGINT, &restore, &old_int);
    ::sigaction(SIGTERM, &restore, &old_term);
    ::sigaction(SIGHUP, &restore, &old_hup);
    struct termios quiet = saved_mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  // Only now, with echo off, so nothing typed after the question shows.
  const std::string prompt = "Password for bucket " + bucket + ": ";
  gtype::WriteAll(prompt_fd, prompt);
  std::string password = readLine();
  if (have_mode) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_mode);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
  } else {
    gtype::WriteAll(prompt_fd, "\n");
  }
  ::close(prompt_fd);
  prompt_fd = -1;
  return password;
}

}  // namespace

void KeepOutOfCoreFiles() {
  const char* allow = std::getenv("OBXTOOL_ALLOW_CORE_DUMPS");
  if (allow != nullptr && std::strcmp(allow, "1") == 0) return;
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void ObtainPassword(bool given_with_p) {
  static bool done = false;
  if (done) return;
  done = true;
  const char* from_env = std::getenv("OBXTOOL_PASSWORD");
  const bool on_terminal = !given_with_p && from_env == nullptr && ::isatty(STDIN_FILENO) == 1;
  // Before the prompt, so that a typed password is never held by a dumpable process.
  if (given_with_p || from_env != nullptr || on_terminal) KeepOutOfCoreFiles();
  if (given_with_p) return;
  if (from_env != nullptr) {
    gtype::GlobalUserInfo.Passwd = from_env;
  } else if (on_terminal) {
    gtype::GlobalUserInfo.Passwd = askOnTerminal(gtype::GlobalUserInfo.User);
  }
}

}  // namespace obxmain
