// The list command: one server folder page by page, with the totals line.
#pragma once

#include <cstdint>
#include <string>

namespace obxdb {

// Prints the entries of the command's server folder page by page and a totals line. Ends
// the process when the path is missing or not a folder, or when a request fails.
void LsPath();

// Short size text: "%dB" below 1024, then KB, MB, GB, TB, and EB (count / 2^50) from 2^50
// on; two decimals, an exact half rounded to the even digit.
std::string formatFileSize(std::int64_t fileSize);

// The 10-byte size column: the size text padded with NUL bytes. A text longer than the
// column (only a negative count of nine or more digits) is kept whole rather than cut.
std::string sizeField(const std::string& size_str);

// "YYYY-MM-DD HH:MM:SS" of ctime in the local time zone; a time the calendar functions
// cannot convert prints as its number of seconds, right-aligned to the same width.
std::string localDateText(std::int64_t ctime);

}  // namespace obxdb
