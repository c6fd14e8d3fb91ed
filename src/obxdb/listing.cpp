// Placeholder until this command lands.
#include "obxdb/listing.h"

namespace obxdb {
void LsPath() {}
std::string formatFileSize(std::int64_t) { return {}; }
}  // namespace obxdb
