// The sorted names of the few large folders listed last, so that a listing
// page costs its own entries rather than a read and sort of the whole folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace service {

// Which folder: st_dev and st_ino.
struct FolderKey {
  std::uint64_t Dev = 0;
  std::uint64_t Ino = 0;
  bool operator==(const FolderKey&) const = default;
};

// What every change to a folder's entries moves: its times (nanoseconds
// since 1970), size and link count.
struct FolderStamp {
  std::int64_t Mtime_ns = 0;
  std::int64_t Ctime_ns = 0;
  std::int64_t Size = 0;
  std::uint64_t Links = 0;
  bool operator==(const FolderStamp&) const = default;
};

using SortedNames = std::shared_ptr<const std::vector<std::string>>;

// True when any change made after now_ns (CLOCK_REALTIME_COARSE, the clock
// file systems stamp with, read before the stamp was taken) is bound to give
// the folder another ctime, so that an equal stamp later means no change.
bool StampSettled(const FolderStamp& stamp, std::int64_t now_ns);

// The memory a name list holds, as counted against the cache's budget.
std::size_t NamesBytes(const std::vector<std::string>& names);

// Thread-safe; bounded to kMaxFolders folders and kMaxBytes of names, the
// least recently used going first.
class FolderCache {
 public:
  static constexpr std::size_t kMaxFolders = 8;
  static constexpr std::size_t kMaxBytes = 64u << 20;

  // The names kept for key when stamp still matches the one they were read
  // under; null otherwise (a mismatch drops them).
  SortedNames Find(const FolderKey& key, const FolderStamp& stamp);

  // Announces a read of the folder's names; pass the ticket to FinishRead.
  std::uint64_t StartRead(const FolderKey& key);

  // Keeps names, read under stamp after StartRead, unless Forget(key) came in
  // between or they exceed the budget. Null names only end the read.
  void FinishRead(std::uint64_t ticket, const FolderStamp& stamp, SortedNames names);

  // kovad changed the folder's entries: what is kept or being read is stale.
  void Forget(const FolderKey& key);

  // As Forget for every folder, when a changed folder cannot be named.
  void ForgetAll();

 private:
  struct Slot {
    FolderKey Key;
    FolderStamp Stamp;
    SortedNames Names;
    std::size_t Bytes = 0;
  };
  struct Reading {
    FolderKey Key;
    std::uint64_t Ticket = 0;
  };
  void dropSlot(std::list<Slot>::iterator slot);

  std::mutex lock_;
  std::list<Slot> slots_;  // most recently used first
  std::size_t bytes_ = 0;
  std::vector<Reading> reading_;
  std::uint64_t last_ticket_ = 0;
};

}  // namespace service
