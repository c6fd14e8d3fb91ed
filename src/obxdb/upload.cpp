// Placeholder until this command lands.
#include "obxdb/upload.h"

namespace obxdb {
void LoadUploadList() {}
void UploadPath(const std::string&) {}
void RemoveUploadList() {}
}  // namespace obxdb
