// Placeholder until this command lands.
#include "obxdb/download.h"

namespace obxdb {
void DownloadPath(const std::string&) {}
}  // namespace obxdb
