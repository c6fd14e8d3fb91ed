#include "main/password.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

// In a child of its own, since the flag cannot be set back once cleared and ObtainPassword
// acts once per process: the child sets the environment, takes the password as obxtool
// would, and reports the dumpable flag as its exit status.
int dumpableAfter(bool given_with_p, const char* password_env, const char* allow_env) {
  pid_t child = ::fork();
  if (child == 0) {
    auto set = [](const char* name, const char* value) {
      if (value != nullptr) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("OBXTOOL_PASSWORD", password_env);
    set("OBXTOOL_ALLOW_CORE_DUMPS", allow_env);
    ::close(STDIN_FILENO);  // never a terminal, so never a prompt
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    obxmain::ObtainPassword(given_with_p);
    ::_exit(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PasswordTest, AProcessHoldingAPasswordCannotDumpCore) {
  struct Case {
    bool given_with_p;
    const char* password_env;
    const char* allow_env;
    int dumpable;
  } cases[] = {
      {true, nullptr, nullptr, 0},  // -p
      {false, "pw", nullptr, 0},    // OBXTOOL_PASSWORD
      {false, "", nullptr, 0},      // set but empty is a password too
      {true, nullptr, "0", 0},      // only 1 allows core files
      {true, nullptr, "yes", 0},
      {true, nullptr, "1", 1},      // allowed for debugging
      {false, "pw", "1", 1},
      {false, nullptr, nullptr, 1},  // no password at all: nothing to hide
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumpableAfter(c.given_with_p, c.password_env, c.allow_env), c.dumpable)
        << "-p " << c.given_with_p << " OBXTOOL_PASSWORD " << (c.password_env ? c.password_env : "unset")
        << " OBXTOOL_ALLOW_CORE_DUMPS " << (c.allow_env ? c.allow_env : "unset");
  }
}

}  // namespace
