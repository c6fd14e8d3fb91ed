// Requests of the download sent ahead: range reads of one file, and the HEAD (with the one
// range read of a small file) of list entries whose turn has not come yet.
#pragma once

#include <cstdint>
#include <deque>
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

// A range read sent ahead of its turn, with the bytes of the command's budget it holds until
// its result is taken.
struct StartedRead {
  std::int64_t Offset = 0;
  std::int64_t Want = 0;
  Ahead<RangeRead> Result;
  BudgetShare Share;
};

// What was asked ahead for one list entry: its HEAD answer and the range reads that follow
// it, in order from the temp file's length (then), as far as they were sent.
struct EntryAhead {
  request::HeadAnswer Head;
  std::deque<StartedRead> Reads;
  std::int64_t Read_bytes = 0;  // what a read done with the HEAD (askEntry) brought
};

// A read that came with the HEAD counts as the request it saved, as at its own turn.
inline std::int64_t flightBytes(const EntryAhead& entry) {
  if (entry.Read_bytes == 0) return 0;
  return FlightController::BytesPerRequest + entry.Read_bytes;
}

// The requests of the list entry at relative path `path`, sent ahead of its turn: the HEAD
// and, when may_read is set, then the one range read of a small file. Touches no local file
// but for looking at the temp file's and (with -u) the local file's facts.
EntryAhead askEntry(const std::string& path, bool may_read);

// The range reads of a file sent beside its HEAD, on the size its listing gave.
struct ReadWithHead {
  std::deque<StartedRead> Reads;
  std::int64_t Listed_size = -1;
  std::int64_t Held = 0;       // what the temp file held when the entry was asked
  std::int64_t Asked_to = -1;  // the first byte no read asks for; -1: none may be sent
  std::string Server_path;
  // Nothing was asked: with nothing in flight and a window of one, the entry sends its own
  // HEAD and reads at its turn, as at depth 1.
  bool At_turn = false;
};

// Makes ready the reads that would follow the HEAD of the entry at `path` if the HEAD
// confirms listed_size (-1: not known), from the temp file's length; extendReadsAhead sends
// them. None when that cannot be known before the HEAD (with -u a local file may be skipped
// as unchanged). Main thread.
ReadWithHead startReadWithHead(const std::string& path, std::int64_t listed_size);

// Sends further reads of the entry while fewer than `limit` jobs of the command are in
// flight, the budget has the bytes free and they ask for fewer than `horizon` bytes of the
// file: the next file's reads go out while the current one finishes. False when one of
// them stopped it short of the end.
bool extendReadsAhead(ReadWithHead& with, std::size_t limit, std::int64_t horizon);

// Makes the reads sent with the HEAD the entry's first reads when the HEAD answered what
// they were sent on: a file of the listed size that the download will fetch. Otherwise
// their answers are never looked at, and the entry goes on as if they had not been sent.
void takeReadWithHead(EntryAhead& entry, const std::string& path, ReadWithHead& with);

}  // namespace obxdb
