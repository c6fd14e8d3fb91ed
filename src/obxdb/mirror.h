// Mirror cleanup of switch -d: delete on the destination side what the source lacks.
#pragma once

#include <string>

namespace obxdb {

// Before an upload with -d: deletes the server files below relative path path that have no
// local counterpart, and the server folders whose local directory is missing once emptied.
// A failed listing or delete prints its message and ends the process.
void DeleteServerExtraneousFiles(const std::string& path);

// Before a download with -d: deletes the local files below relative path path that are not
// in Downloadlist, and removes local directories whose server folder is gone. Never follows
// a symbolic link, never deletes reserved names or the local root itself. Only an
// unreadable directory ends the process.
void DeleteLocalExtraneousFiles(const std::string& path);

}  // namespace obxdb
