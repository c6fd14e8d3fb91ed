// The sync_mtime command: local files get the modification times the server holds.
#pragma once

#include <string>

namespace obxdb {

// Gives every file below relative path path (empty = the root) the server's modification
// time, counting in tcount and scount; the root call prints the summary line. For a single
// local file hands over to syncFileMtile. An unreadable directory ends the process.
void SyncMtime(const std::string& path);

// Sets the single local file's modification time from its server object. A missing server
// object or a failed time change ends the process with status 255.
void syncFileMtile(const std::string& path);

}  // namespace obxdb
