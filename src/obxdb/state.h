// The transfer engine's process-wide state: the resume lists and the open list file.
//
// Ownership: all of it belongs to the main thread and is read and written there only,
// without a lock. Jobs started ahead (pipeline.h) and the workers of a multipart upload
// never touch it: they are handed the relative path or the file they work on by value, and
// whatever they learn comes back as a result the main thread applies at the entry's turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace obxdb {

// Relative paths an earlier upload run reached (value always 1; only membership counts).
extern std::unordered_map<std::string, int> Uploadlist;

// Relative paths of the server files of a download, in download order. A tree's list stays
// in the download list file and is read from there as the download goes on, a few thousand
// entries at a time, so memory does not grow with the tree; a single file's one entry, or a
// list built without a list file, is held in memory.
class DownloadList {
 public:
  // Entries read from the file that stay in memory behind the newest one read; a reference
  // to an entry stays valid until this many later entries have been read.
  static constexpr std::size_t KeptBehind = 4096;

  std::size_t size() const { return count_; }
  // Entry i (i < size()). Reading back before the entries kept reads the file from its
  // start again. Ends the process when the file cannot be read.
  const std::string& operator[](std::size_t i);

  // An empty list held in memory.
  void clear();
  // Adds an entry to a list held in memory.
  void push_back(std::string entry);
  // The list becomes the count entries, one a line, of the open file fd from byte
  // first_byte on; file_path names the file in messages.
  void readFrom(int fd, std::int64_t first_byte, std::size_t count, std::string file_path);

 private:
  void restart();
  std::string nextLine();

  std::vector<std::string> held_;  // the list in memory (fd_ < 0)
  std::size_t count_ = 0;
  int fd_ = -1;
  std::string file_path_;
  std::int64_t first_byte_ = 0;
  std::int64_t read_at_ = 0;  // the file byte behind buffer_
  std::string buffer_;
  std::size_t buffer_pos_ = 0;
  std::deque<std::string> window_;  // entries first_ on
  std::size_t first_ = 0;
};

extern DownloadList Downloadlist;

// The size this run's listing gave the first Downloadlist entries, in the same order (see
// noteListedSize): empty when the list came from the list file. Only a guess at what the
// entry's HEAD will say.
extern std::vector<std::int64_t> Downloadlistsize;

// Position in Downloadlist of the next entry to handle.
extern std::int64_t Downloadlistoffset;

// Descriptor of the list file the running command keeps open; -1 when none.
extern int fp;

// Files examined and files whose time matches the server's (sync_mtime).
extern std::int64_t tcount;
extern std::int64_t scount;

}  // namespace obxdb
