// The list command: one server folder page by page, with the totals line.
#pragma once

#include <cstdint>
#include <string>

namespace obxdb {

void LsPath();

// Short size text: "%dB", then KB, MB, GB, TB, and EB from 2^50 on.
std::string formatFileSize(std::int64_t fileSize);

}  // namespace obxdb
