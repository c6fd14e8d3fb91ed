// OBXTOOL_DRY_RUN=1: the pieces of a run that reads what the real run would read and
// changes nothing, neither on the server nor in the local tree.
#pragma once

#include <string>

#include "request/request.h"

namespace obxdb {

// The list file at path opened for reading only, or /dev/null when there is none. -1 with
// errno when neither opens.
int openListReadOnly(const std::string& path);

// Closes fd and returns a descriptor whose writes go nowhere, so that a walk may write
// its list lines as usual. -1 with errno when /dev/null does not open.
int listSinkFor(int fd);

// A DELETE of server_path, or under the dry run nothing and success.
request::ObxError deleteUnlessDryRun(const std::string& server_path);

// The download of the list entries from Downloadlistoffset on as a dry run: each entry's
// HEAD, its skip notices as a real run prints them, and a "would fetch" line for the rest.
void dryRunDownload();

}  // namespace obxdb
