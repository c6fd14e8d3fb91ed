// Path mapping, local file facts and the name rules every walk shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gtype/gtype.h"

namespace obxdb {

inline constexpr const char* UploadListName = "obxdb_kova_upload_list.txt";
inline constexpr const char* DownloadListName = "obxdb_kova_downloadlist_list.txt";

// (local path, server path) of a relative path; the empty one gives the settings' paths.
std::pair<std::string, std::string> getFullPath(const std::string& sub_path);

// 1 and the facts when something exists at path (links followed), 0 and zeros when not.
// Any other failure prints "Error: stat localPath %s error:%s\n" and ends the process
// with fail_status.
int GetLoaclPathInfo(const std::string& path, gtype::LocalFileInfo& info,
                     int fail_status = gtype::ExitFailure);

// True when a directory exists at path (links followed); false on any failure.
bool isExistDir(const std::string& path);

// The program's own bookkeeping files: both list files and every "*.kovadat" name.
bool isReservedLocalName(std::string_view name);

// Names a server listing may hold that are never joined into a path.
bool isUnusableName(std::string_view name);

// "logs", "bigfile", "recycle": non-folder entries at the top of a server walk left alone.
bool isReservedServerName(std::string_view rel_path);

// The relative path of name inside the directory of relative path parent.
std::string joinRelative(const std::string& parent, const std::string& name);

struct DirEntry {
  std::string Name;
  bool Is_dir = false;  // from the entry itself: a link to a directory is not a directory
  bool operator==(const DirEntry&) const = default;
};

// Entries of a local directory sorted by name in byte order, "." and ".." left out.
// Returns false and the error text when the directory cannot be read.
bool readDirSorted(const std::string& dir_path, std::vector<DirEntry>& entries,
                   std::string& error_text);

// Entries of the local directory of relative path path (below Local_path), sorted as
// readDirSorted sorts them. Prints "open local dir %s error:%s\n" and ends the process
// when the directory cannot be read.
std::vector<DirEntry> readWalkDir(const std::string& path);

// Sets the access time to now and the modification time to mtime (whole seconds).
// Returns the error text, or "" on success.
std::string setLocalMtime(const std::string& path, std::int64_t mtime);

// Appends the bytes from the descriptor's position to its end to content, leaving the
// position at the end. Returns false and the error text when a read fails.
bool readToEnd(int fd, std::string& content, std::string& error_text);

// Text of an errno value as messages print it.
std::string errnoText(int error_number);

}  // namespace obxdb
