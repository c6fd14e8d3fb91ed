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
  request::RequestTiming Timing;
  std::int64_t Done_us = 0;  // steadyNowUs() when the answer was complete
};

// The range read of want bytes from offset of a server file of file_size bytes. Safe on
// any thread.
RangeRead readRange(const std::string& server_path, std::int64_t offset, std::int64_t want,
                    std::int64_t file_size);

// What was asked ahead for one list entry: its HEAD answer, and for a file whose missing
// bytes fit in one range read, that read (started from the temp file's length then).
struct EntryAhead {
  request::HeadAnswer Head;
  std::optional<RangeRead> First;
  BudgetShare Share;  // of prefetchBudget(), while First holds its bytes
};

// The requests of the list entry at relative path `path`, sent ahead of its turn. Touches
// no local file but for looking at the temp file's and (with -u) the local file's facts.
EntryAhead askEntry(const std::string& path);

}  // namespace obxdb
