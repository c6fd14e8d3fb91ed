// Placeholder until this command lands.
#include "obxdb/block_upload.h"

namespace obxdb {
void uploadBigFile(const std::string&, const std::string&, std::int64_t, std::int64_t) {}
}  // namespace obxdb
