// The delete command (with -r a depth-first walk) and the mkdir command.
#pragma once

#include <string>

namespace obxdb {

// Deletes the command's server path; with -r a folder with everything in it. A path that
// is already gone counts as deleted. Ends the process on the first failure.
void DeletePath();

// Deletes the server folder of relative path path (empty: the command's server path) and
// its content, depth first and page by page; non-folder entries named "logs", "bigfile" or
// "recycle" directly in the command's folder are left in place. Ends the process on the
// first failure.
void recursiveDeleteDir(const std::string& path);

// Creates the command's server folder; an existing folder is success without a request,
// an existing file ends the process.
void MkdirPath();

}  // namespace obxdb
