// The transfer engine's process-wide state: the resume lists and the open list file.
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

// The size this run's listing gave each Downloadlist entry, in the same order; of another
// length than Downloadlist (empty) when the list came from the list file or names a single
// file. Only a guess at what the entry's HEAD will say.
extern std::vector<std::int64_t> Downloadlistsize;

// Position in Downloadlist of the next entry to handle.
extern std::int64_t Downloadlistoffset;

// Descriptor of the list file the running command keeps open; -1 when none.
extern int fp;

// Files examined and files whose time matches the server's (sync_mtime).
extern std::int64_t tcount;
extern std::int64_t scount;

}  // namespace obxdb
