// OBXTOOL_STATE_DIR: a folder outside the source for an upload's resume files (the upload
// list and the block caches), one sub-folder per source and destination.
#pragma once

#include <string>

namespace obxdb {

// The sub-folder of a source and destination, relative to the state folder: "upload-"
// and the SHA-256 in hex of the absolute local root, the bucket, the cluster, the service
// host and the server path, each ended by a NUL byte.
std::string uploadStateKey(const std::string& local_root, const std::string& bucket,
                           const std::string& cluster, const std::string& host,
                           const std::string& server_path);

// Run once, before an upload sends anything. With OBXTOOL_STATE_DIR set (and not empty)
// makes the upload's sub-folder (and the state folder when missing) and takes it for the
// resume files; ends the process with one "Error: OBXTOOL_STATE_DIR ..." line and status 1
// when it cannot be made. Unset, ends the same way when the resume files could not be
// written beside the source (a tree whose root, or a file over 10 MiB whose folder, is
// not writable).
void PrepareUploadStateOrExit();

// The folder holding this upload's resume files when OBXTOOL_STATE_DIR is in use, else "".
const std::string& uploadStateFolder();

}  // namespace obxdb
