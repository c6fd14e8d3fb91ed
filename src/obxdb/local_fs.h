// Local file-system steps every command shares: facts of a path, sorted directory reads,
// whole reads and writes of a descriptor, and modification times.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gtype/gtype.h"

namespace obxdb {

// 1 and the facts when something exists at path (links followed), 0 and zeros when not.
// Any other failure prints "Error: stat localPath %s error:%s\n" and ends the process
// with fail_status.
int GetLoaclPathInfo(const std::string& path, gtype::LocalFileInfo& info,
                     int fail_status = gtype::ExitFailure);

// True when a directory exists at path (links followed); false on any failure.
bool isExistDir(const std::string& path);

struct DirEntry {
  std::string Name;
  bool Is_dir = false;  // from the entry itself: a link to a directory is not a directory
  bool operator==(const DirEntry&) const = default;
};

// Entries of a local directory sorted by name in byte order, "." and ".." left out.
// Returns false and the error text when the directory cannot be read.
bool readDirSorted(const std::string& dir_path, std::vector<DirEntry>& entries,
                   std::string& error_text);

// Entries of the open directory dir_fd sorted as readDirSorted sorts them; false and the
// errno value when it cannot be read.
bool readDirAt(int dir_fd, std::vector<DirEntry>& entries, int& error_number);

// Entries of the local directory of relative path path (below Local_path), sorted as
// readDirSorted sorts them. Prints "open local dir %s error:%s\n" and ends the process
// when the directory cannot be read.
std::vector<DirEntry> readWalkDirOrExit(const std::string& path);

// Sets the access time to now and the modification time to mtime (whole seconds).
// Returns the error text, or "" on success.
std::string setLocalMtime(const std::string& path, std::int64_t mtime);

// Appends the bytes from the descriptor's position to its end to content, leaving the
// position at the end. Returns false and the error text when a read fails.
bool readToEnd(int fd, std::string& content, std::string& error_text);

// Writes all of data at the descriptor's position; returns the error text, or "" on success.
std::string writeAll(int fd, std::string_view data);

// Writes all of data at offset; returns the error text, or "" on success.
std::string writeAllAt(int fd, std::string_view data, off_t offset);

// Text of an errno value as messages print it.
std::string errnoText(int error_number);

}  // namespace obxdb
