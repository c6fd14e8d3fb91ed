// Placeholder until this command lands.
#include "obxdb/remote.h"

namespace obxdb {
void DeletePath() {}
void MkdirPath() {}
}  // namespace obxdb
