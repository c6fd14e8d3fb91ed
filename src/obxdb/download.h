// The download command: each list entry fetched through its temp file in range reads.
#pragma once

#include <functional>
#include <string>

namespace obxdb {

// Checks that the local root at relative path `path` is a directory, then handles the
// entries of Downloadlist from Downloadlistoffset on, storing the index after each one.
void DownloadPath(const std::string& path);

// Fetches the server file of relative path `path` into the local tree through its
// ".tem.kovadat" temp file, or skips it; ends the process on any failure but a time that
// cannot be set.
void downFile(const std::string& path);

struct EntryAhead;

// downFile taking the entry's requests from what was asked ahead (nullptr: asks itself).
void downFile(const std::string& path, EntryAhead* ahead, const std::function<void()>& top_up);

}  // namespace obxdb
