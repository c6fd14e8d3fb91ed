// The sorted names of the few large folders listed last, so that a listing
// page costs its own entries rather than a read and sort of the whole folder.
#include "service/folder_cache.h"

#include <algorithm>
#include <iterator>

namespace service {

namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;
// File systems stamp changes with the coarse clock, so a stamp below its
// reading cannot come again; the margin covers a file server stamping with
// a clock of its own.
constexpr std::int64_t kFineMarginNs = 50'000'000;
// A file system keeping whole seconds (ext4 with small inodes; FAT counts
// in twos) gives every change within that span the same stamp.
constexpr std::int64_t kWholeSecondMarginNs = 3 * kSecondNs;
// Reads whose request failed before FinishRead would otherwise pile up;
// giving up the oldest only means their names are not kept.
constexpr std::size_t kMaxReads = 64;

}  // namespace

bool StampSettled(const FolderStamp& stamp, std::int64_t now_ns) {
  const bool whole_seconds = stamp.Ctime_ns % kSecondNs == 0;
  return stamp.Ctime_ns < now_ns - (whole_seconds ? kWholeSecondMarginNs : kFineMarginNs);
}

std::size_t NamesBytes(const std::vector<std::string>& names) {
  const std::size_t inline_capacity = std::string().capacity();
  std::size_t bytes = names.capacity() * sizeof(std::string);
  for (const auto& name : names) {
    if (name.capacity() > inline_capacity) {
      bytes += name.capacity() + 1;
    }
  }
  return bytes;
}

SortedNames FolderCache::Find(const FolderKey& key, const FolderStamp& stamp) {
  std::lock_guard hold(lock_);
  const auto slot = std::ranges::find(slots_, key, &Slot::Key);
  if (slot == slots_.end()) {
    return nullptr;
  }
  if (slot->Stamp != stamp) {
    dropSlot(slot);
    return nullptr;
  }
  slots_.splice(slots_.begin(), slots_, slot);
  return slot->Names;
}

std::uint64_t FolderCache::StartRead(const FolderKey& key) {
  std::lock_guard hold(lock_);
  if (reading_.size() >= kMaxReads) {
    reading_.erase(reading_.begin());
  }
  reading_.push_back({key, ++last_ticket_});
  return last_ticket_;
}

void FolderCache::FinishRead(std::uint64_t ticket, const FolderStamp& stamp, SortedNames names) {
  std::lock_guard hold(lock_);
  const auto read = std::ranges::find(reading_, ticket, &Reading::Ticket);
  if (read == reading_.end()) {
    return;  // the folder changed while it was read: the names may predate the change
  }
  const FolderKey key = read->Key;
  reading_.erase(read);
  const std::size_t bytes = names ? NamesBytes(*names) : 0;
  if (!names || bytes > kMaxBytes) {
    return;
  }
  if (const auto old = std::ranges::find(slots_, key, &Slot::Key); old != slots_.end()) {
    dropSlot(old);
  }
  slots_.push_front({key, stamp, std::move(names), bytes});
  bytes_ += bytes;
  while (slots_.size() > kMaxFolders || bytes_ > kMaxBytes) {
    dropSlot(std::prev(slots_.end()));
  }
}

void FolderCache::Forget(const FolderKey& key) {
  std::lock_guard hold(lock_);
  if (const auto slot = std::ranges::find(slots_, key, &Slot::Key); slot != slots_.end()) {
    dropSlot(slot);
  }
  std::erase_if(reading_, [&key](const Reading& read) { return read.Key == key; });
}

void FolderCache::ForgetAll() {
  std::lock_guard hold(lock_);
  slots_.clear();
  bytes_ = 0;
  reading_.clear();
}

void FolderCache::dropSlot(std::list<Slot>::iterator slot) {
  bytes_ -= slot->Bytes;
  slots_.erase(slot);
}

}  // namespace service
