// The bucket password when -p is not on the command line.
#pragma once

#include <string>

namespace obxmain {

// Fills gtype::GlobalUserInfo.Passwd when -p was absent, at most once per process:
// OBXTOOL_PASSWORD when set (even empty), else asked for without echo when standard
// input is a terminal, else left empty and sent as it always was. A signal at the
// prompt puts the terminal's echo back before the process ends. Whenever a password is
// taken (-p, the environment or the prompt), KeepOutOfCoreFiles first.
void ObtainPassword(bool given_with_p);

// A core file (or a debugger of the same user) would see the password and the Basic token
// in clear: main calls this first of all, and again whenever a password is taken, making
// the process non-dumpable (prctl PR_SET_DUMPABLE 0) unless OBXTOOL_ALLOW_CORE_DUMPS is 1
// for debugging.
void KeepOutOfCoreFiles();

}  // namespace obxmain
