// The download list file: its 30-byte index record, loading, and writing the entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace obxdb {

// Tells a single server file from a tree; loads the download list or builds it. Ends the
// process with a message when the server path is missing or the list file is unusable.
void TryLoadDownloadCache();

// Builds Downloadlist from the server and writes it behind the index record of the open
// list file. Ends the process when the server path is gone or a write fails.
void createDownloadCache();

// Stores download_index in the index record of the open download list (no-op without one).
void writeDownloadIndex(std::int64_t download_index);

// Closes and deletes the download list file; a missing file is no failure.
void RemoveDownloadCacheFile();

// Length of the index record at the start of the download list file.
inline constexpr std::size_t IndexRecordSize = 30;

// The 30-byte index record: the index in decimal, letters 'x' up to byte 28, a line feed.
std::string buildIndexRecord(std::int64_t download_index);

// What loading found in a download list file.
enum class ListFileState {
  Empty,       // no complete line: the list has to be built
  Unfinished,  // begins with NUL bytes: a run stopped while writing the list; build anew
  Damaged,     // an entry line is empty, which this program never writes; build anew
  BadIndex,    // the index record is not a non-negative decimal number
  Loaded,      // index and entries stand
};

struct ListFileContent {
  ListFileState State = ListFileState::Empty;
  std::int64_t Index = 0;
  std::vector<std::string> Entries;
  std::string Error;  // why the index record was refused (BadIndex only)
  bool operator==(const ListFileContent&) const = default;
};

// Reads the bytes of a download list file: the first complete line is the index record,
// each later complete line one entry; bytes after the last line feed are dropped.
ListFileContent parseDownloadList(std::string_view content);

}  // namespace obxdb
