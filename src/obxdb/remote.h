// The delete command (with -r a depth-first walk) and the mkdir command.
#pragma once

#include <string>

namespace obxdb {

void DeletePath();
void MkdirPath();

}  // namespace obxdb
