// The bucket password when -p is not on the command line.
#pragma once

#include <string>

namespace obxmain {

// Fills gtype::GlobalUserInfo.Passwd when -p was absent, at most once per process:
// OBXTOOL_PASSWORD when set (even empty), else asked for without echo when standard
// input is a terminal, else left empty and sent as it always was. A signal at the
// prompt puts the terminal's echo back before the process ends.
void ObtainPassword(bool given_with_p);

}  // namespace obxmain
