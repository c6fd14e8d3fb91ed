// The download command: each list entry fetched through its temp file in range reads.
#pragma once

#include <string>

namespace obxdb {

// Handles the entries of Downloadlist from Downloadlistoffset on.
void DownloadPath(const std::string& path);

}  // namespace obxdb
