// The download list file: its 30-byte index record, loading, and writing the entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request/request.h"

namespace obxdb {

// Tells a single server file from a tree; loads the download list or builds it. Ends the
// process with a message when the server path is missing or the list file is unusable.
void TryLoadDownloadCache();

// Builds Downloadlist from the server and writes it behind the index record of the open
// list file. Ends the process when the server path is gone or a write fails.
void createDownloadCache();

// Adds one entry to the list being built: written out at once (to a file without a name
// that goes into the list file when the walk is over), so the walk holds no entry in
// memory; kept in Downloadlist when no list file is open. Ends the process, deleting the
// list file, when the write fails.
void appendDownloadEntryOrExit(const std::string& entry);

// Notes the size the listing gave the entry just appended, for the first
// MaxListedSizes entries only: past them the sizes would make memory grow with the tree
// again, and an entry without one just sends its read after its HEAD.
constexpr std::size_t MaxListedSizes = std::size_t{1} << 20;  // 8 MiB of sizes
void noteListedSize(std::int64_t size);

// The HEAD answer that the listing already holds for entry index (a single file's download,
// which began with its HEAD), handed over once; nothing at depth 1, which asks again.
std::optional<request::HeadAnswer> takeKnownHead(std::size_t index);

// The size this run's listing gave entry index, or -1 when it gave none.
std::int64_t listedSize(std::size_t index);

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
  std::vector<std::string> Entries;  // kept only when asked for
  std::int64_t Count = 0;            // entries (Loaded only)
  std::string Error;  // why the index record was refused (BadIndex only)
  bool operator==(const ListFileContent&) const = default;
};

// Reads a download list file piece by piece as it comes, so that a long list never needs
// to be in memory whole: the first complete line is the index record, each later complete
// line one entry; bytes after the last line feed are dropped.
class ListFileScan {
 public:
  explicit ListFileScan(bool keep_entries) : keep_entries_(keep_entries) {}
  // The next bytes of the file.
  void feed(std::string_view bytes);
  // What the file held, once all its bytes were fed.
  ListFileContent finish();

 private:
  void line(std::string_view text);

  bool keep_entries_;
  bool started_ = false;
  bool record_read_ = false;
  bool stopped_ = false;  // the verdict is in; later bytes change nothing
  std::string partial_;   // a line whose line feed has not come yet
  ListFileContent result_;
};

// The whole of a download list file's bytes, entries kept.
ListFileContent parseDownloadList(std::string_view content);

}  // namespace obxdb
