// The transfer engine's process-wide state: the resume lists and the open list file.
//
// Ownership: all of it belongs to the main thread and is read and written there only,
// without a lock. Jobs started ahead (pipeline.h) and the workers of a multipart upload
// never touch it: they are handed the relative path or the file they work on by value, and
// whatever they learn comes back as a result the main thread applies at the entry's turn.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace obxdb {

// Relative paths an earlier upload run reached (value always 1; only membership counts).
extern std::unordered_map<std::string, int> Uploadlist;

// Relative paths of the server files of this download, in download order.
extern std::vector<std::string> Downloadlist;

// Position in Downloadlist of the next entry to handle.
extern std::int64_t Downloadlistoffset;

// Descriptor of the list file the running command keeps open; -1 when none.
extern int fp;

// Files examined and files whose time matches the server's (sync_mtime).
extern std::int64_t tcount;
extern std::int64_t scount;

}  // namespace obxdb
