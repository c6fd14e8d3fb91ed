// Requests of the download sent ahead: range reads of one file, and the HEAD (with the one
// range read of a small file) of list entries whose turn has not come yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "obxdb/ahead_window.h"
#include "obxdb/pipeline.h"
#include "request/request.h"

namespace obxdb {

// One range read and what it brought.
struct RangeRead {
  std::int64_t Offset = 0;
  std::int64_t Want = 0;
  request::ObxError Err;
  std::string Bytes;
};

inline std::int64_t flightBytes(const RangeRead& read) {
  return static_cast<std::int64_t>(read.Bytes.size());
}

// The range read of want bytes from offset of a server file of file_size bytes. Safe on
// any thread.
RangeRead readRange(const std::string& server_path, std::int64_t offset, std::int64_t want,
                    std::int64_t file_size);

// What was asked ahead for one list entry: its HEAD answer, and for a file whose missing
// bytes fit in one range read, that read (started from the temp file's length then).
struct EntryAhead {
  request::HeadAnswer Head;
  std::optional<RangeRead> First;
  BudgetShare Share;  // of commandBudget(), while First holds its bytes
};

// A read that came with the HEAD counts as the request it saved, as at its own turn.
inline std::int64_t flightBytes(const EntryAhead& entry) {
  if (!entry.First) return 0;
  return FlightController::BytesPerRequest + static_cast<std::int64_t>(entry.First->Bytes.size());
}

// The requests of the list entry at relative path `path`, sent ahead of its turn: the HEAD
// and, when may_read is set, then the one range read of a small file. Touches no local file
// but for looking at the temp file's and (with -u) the local file's facts.
EntryAhead askEntry(const std::string& path, bool may_read);

// The range read of a small file sent together with its HEAD, on the size its listing gave.
struct ReadWithHead {
  std::optional<Ahead<RangeRead>> Read;
  BudgetShare Share;  // of commandBudget()
  std::int64_t Listed_size = -1;
};

// Starts the read that would follow the HEAD of the entry at `path` if the HEAD confirms
// listed_size (-1: not known): from the temp file's length, the rest of a file that fits in
// one read. Nothing when that cannot be known before the HEAD (with -u a local file may be
// skipped as unchanged) or the bytes are not free. Main thread.
ReadWithHead startReadWithHead(const std::string& path, std::int64_t listed_size);

// Makes the read sent with the HEAD the entry's first read when the HEAD answered what it
// was sent on: a file of the listed size that the download will fetch. Otherwise its
// answer is never looked at, and the entry goes on as if it had not been sent.
void takeReadWithHead(EntryAhead& entry, const std::string& path, ReadWithHead& with);

}  // namespace obxdb
