// The upload command: upload list file, sorted walk, the upload decision, whole-file sends.
#pragma once

#include <cstdint>
#include <string>

namespace obxdb {

// Opens or creates the upload list, loads it and takes up its last line.
void LoadUploadList();

// Walks the local tree below relative path path (empty = the root) and uploads its files.
void UploadPath(const std::string& path);

// Closes and deletes the upload list after a complete walk.
void RemoveUploadList();

}  // namespace obxdb
