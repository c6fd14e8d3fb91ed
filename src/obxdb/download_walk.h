// The server walk of a download: lists the files to fetch and makes the local directories.
#pragma once

#include <string>

namespace obxdb {

// Appends every server file below the server folder of relative path `path` to the
// download list (appendDownloadEntryOrExit), creating the local directories of its folders on the way; iter empty
// starts at the first page.
void listObxDir(const std::string& path, const std::string& iter);

// Makes sure the local directory of the server folder at relative path `path` exists;
// ends the process (deleting the list file) when it cannot.
void tryMkdir(const std::string& path);

}  // namespace obxdb
