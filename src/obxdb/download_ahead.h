// Requests of the download sent ahead: range reads of one file, and the HEAD (with the one
// range read of a small file) of list entries whose turn has not come yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "obxdb/pipeline.h"
#include "request/request.h"

namespace obxdb {

// One range read and what it brought.
struct RangeRead {
  std::int64_t Offset = 0;
  std::int64_t Want = 0;
  request::ObxError Err;
  std::string Bytes;
  request::RequestTiming Timing;
};

// Starts the range read of want bytes from offset of a server file of file_size bytes, on a
// worker thread when run_ahead is set.
Ahead<RangeRead> startRangeRead(const std::string& server_path, std::int64_t offset,
                                std::int64_t want, std::int64_t file_size, bool run_ahead);

// Bytes of file data held by entries fetched ahead; a share of it is given back when its
// entry is done with it.
struct PrefetchShare {
  std::int64_t Bytes = 0;
  PrefetchShare() = default;
  explicit PrefetchShare(std::int64_t bytes) : Bytes(bytes) {}
  PrefetchShare(PrefetchShare&& other) noexcept : Bytes(std::exchange(other.Bytes, 0)) {}
  PrefetchShare& operator=(PrefetchShare&& other) noexcept;
  PrefetchShare(const PrefetchShare&) = delete;
  PrefetchShare& operator=(const PrefetchShare&) = delete;
  ~PrefetchShare();
};

// Most bytes of file data that entries fetched ahead hold at once.
inline constexpr std::int64_t PrefetchBudgetBytes = 16 * 1048576;

// What was asked ahead for one list entry: its HEAD answer, and for a file whose missing
// bytes fit in one range read, that read (started from the temp file's length then).
struct EntryAhead {
  request::HeadAnswer Head;
  std::optional<RangeRead> First;
  PrefetchShare Share;
};

// Starts the requests of the list entry at relative path `path`. Touches no local file
// but for looking at the temp file's and (with -u) the local file's facts.
Ahead<EntryAhead> startEntryAhead(const std::string& path);

}  // namespace obxdb
