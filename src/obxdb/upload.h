// The upload command: the upload list file, and the loop that takes the walk's files in
// turn while the uploads of the next ones run ahead. One file's decision and sends are in
// upload_ahead.h, the multipart upload of a large file in block_upload.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace obxdb {

// Opens or creates the upload list, loads it and takes up its last line.
void LoadUploadList();

// Walks the local tree below relative path path (empty = the root) and uploads its files.
void UploadPath(const std::string& path);

// Closes and deletes the upload list after a complete walk.
void RemoveUploadList();

// Decides, then uploads one file: one request up to 10 MiB, blocks above.
void uploadFile(const std::string& sub_path);

// Lines of an upload list read from fd's position to its end.
struct UploadListContent {
  std::vector<std::string> Lines;  // complete lines, line feeds trimmed
  std::string Fatal_error;         // set when read errors kept coming
};

// Reads an upload list: only lines ended by a line feed count. A read error is printed
// and reading goes on; when errors keep coming reading stops with Fatal_error set.
UploadListContent readUploadList(int fd);

// True for a relative path the walk can have written: not empty, no leading separator,
// no empty, "." or ".." component.
bool isListablePath(std::string_view rel_path);

}  // namespace obxdb
