// The download command: each list entry fetched through its temp file in range reads.
#include "obxdb/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gtype/gtype.h"
#include "gtype/unique_fd.h"
#include "obxdb/ahead_window.h"
#include "obxdb/download_ahead.h"
#include "obxdb/download_list.h"
#include "obxdb/dry_run.h"
#include "obxdb/exclude.h"
#include "obxdb/local_dirs.h"
#include "obxdb/local_fs.h"
#include "obxdb/names.h"
#include "obxdb/paths.h"
#include "obxdb/pipeline.h"
#include "obxdb/progress.h"
#include "obxdb/resume_names.h"
#include "obxdb/run_report.h"
#include "obxdb/state.h"
#include "request/request.h"

namespace obxdb {

namespace {

// How far into the bytes of the entries after the current one their reads may go ahead.
constexpr std::int64_t AheadHorizonBytes = CommandBudgetBytes - TurnReserveBytes;

std::int64_t percentOf(std::int64_t held, std::int64_t size) {
  // An empty file is complete as soon as its turn comes.
  if (size <= 0) return 100;
  if (held > std::numeric_limits<std::int64_t>::max() / 100) return held / (size / 100);
  return held * 100 / size;
}

std::string progressText(const std::string& server_path, std::int64_t held, std::int64_t size) {
  return "download " + server_path + " bytes:" + std::to_string(held) + "/" +
         std::to_string(size) + " [" + std::to_string(percentOf(held, size)) + "%]";
}

// Closes and deletes the temp file of a skipped entry; ends the process when it stays.
void discardTempOrExit(gtype::UniqueFd& temp, const std::string& temp_path) {
  temp.reset();
  if (::unlink(temp_path.c_str()) != 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: remove download tmpfile %s error:%s\n",
                        temp_path.c_str(), errnoText(errno).c_str());
  }
}

// True when the entry is to be skipped: the server has no file there, or with -u the local
// file already carries the server's time. The temp file is then gone.
bool skipEntry(const std::string& local_path, const std::string& server_path,
               const gtype::ObxFileInfo& info, bool found, gtype::UniqueFd& temp,
               const std::string& temp_path) {
  if (!found || info.Ftype == "folder") {
    gtype::Print("Warnning: download %s skip, The server file does not exist\n",
                 server_path.c_str());
    discardTempOrExit(temp, temp_path);
    noteSkipped(server_path, "the server file does not exist");
    return true;
  }
  if (!gtype::GlobalUserInfo.CompareMtime) return false;
  gtype::LocalFileInfo local;
  if (GetLoaclPathInfo(local_path, local) == 1 && local.Mtime == info.Local_mtime) {
    if (!quietUnchanged()) {
      gtype::Print("download file %s skip, server file unchanged.\n", local_path.c_str());
    }
    discardTempOrExit(temp, temp_path);
    noteUnchanged();
    return true;
  }
  return false;
}

// Short answers in a row, each under SmallAnswerBytes, that end a download. A service
// that cuts a range short does so at a buffer's size, tens of KiB at least, or once at the
// end of a file that shrank; one that answers a byte at a time would take hours over a
// file of a few MiB, one request a byte.
constexpr int SmallAnswersInARow = 64;
constexpr std::size_t SmallAnswerBytes = 65536;
static_assert(SmallAnswersInARow == 64 && SmallAnswerBytes == 65536, "the message names both");

// Ends the process on an answer that cannot lead on: an empty one would leave the offset
// where it is and ask again forever, a longer one than asked would push the file past the
// server's size, and the SmallAnswersInARow-th small short answer in a row would go on
// about as long.
void checkAnswerSizeOrExit(const std::string& server_path, std::int64_t offset,
                           std::int64_t want, std::size_t got, int& small_in_a_row) {
  const bool small = static_cast<std::int64_t>(got) < want && got < SmallAnswerBytes;
  small_in_a_row = small ? small_in_a_row + 1 : 0;
  const char* why = "";
  if (small_in_a_row >= SmallAnswersInARow) {
    why = ", the 64th answer in a row under 64 KiB";
  } else if (got != 0 && static_cast<std::int64_t>(got) <= want) {
    return;
  }
  gtype::PrintAndExit(
      gtype::ExitFailure,
      "Error: getfile %s error:%lld bytes answered for the range bytes=%lld-%lld%s\n",
      server_path.c_str(), static_cast<long long>(got), static_cast<long long>(offset),
      static_cast<long long>(offset + want - 1), why);
}

// Sends range reads from asked_to on while the controller's limit and the command's byte
// budget allow; the first always goes, so the file whose turn it is always moves.
void startReads(AheadWindow<RangeRead>& reads, const std::string& server_path,
                std::int64_t& asked_to, std::int64_t size) {
  while (reads.hasRoom() && asked_to < size) {
    const std::int64_t want = std::min(size - asked_to, gtype::BlockSize);
    const std::int64_t from = asked_to;
    auto job = [server_path, from, want, size] {
      return readRange(server_path, from, want, size);
    };
    if (!reads.start(job, want) && !(reads.empty() && reads.start(job, 0))) return;
    asked_to += want;
  }
}

// Fetches the bytes from offset to size into the temp file. As many range reads are in
// flight as the command's controller (flightLimit()) and byte budget allow; their blocks
// are written, and the progress redrawn, strictly in order, and a failed read ends the
// process before anything after it is written.
void fetchRestOrExit(const std::string& server_path, const std::string& temp_path, int fd,
                     std::int64_t offset, std::int64_t size, std::deque<StartedRead> started,
                     const std::function<void()>& top_up) {
  std::string shown;
  redrawProgress(shown, progressText(server_path, offset, size));
  AheadWindow<RangeRead> reads(&commandBudget());
  std::int64_t asked_to = offset;  // the first byte no read in flight asks for
  // Reads sent before the turn are kept while they follow on from the temp file's length
  // in whole blocks, as this turn would have asked them.
  for (StartedRead& read : started) {
    if (read.Offset != asked_to || read.Want != std::min(size - asked_to, gtype::BlockSize)) break;
    asked_to += read.Want;
    reads.adopt(std::move(read.Result), std::move(read.Share));
  }
  started.clear();
  int small_in_a_row = 0;
  const auto fill = [&] {
    // As many reads as the bulk lane runs at once whatever the controller's limit: a file's
    // reads are few, large and alike, and the lane's size is what keeps them flowing (its
    // rounds are too few and too noisy for the controller to find it within one file). The
    // lane's size may climb while the file comes down, so the floor follows it.
    reads.setFloor(bulkLaneThreads());
    startReads(reads, server_path, asked_to, size);
    if (top_up) top_up();
  };
  runInOrder(reads, fill, [&](RangeRead read, NoContext) {
    const std::string& block = read.Bytes;
    const std::int64_t want = read.Want;
    if (read.Err.Failed) {
      // The error may carry an answer body with NUL bytes; it goes out as raw bytes.
      gtype::PrintBytes("Error: getfile " + server_path + " error:" + read.Err.Text);
      gtype::Exit(gtype::ExitFailure);
    }
    checkAnswerSizeOrExit(server_path, offset, want, block.size(), small_in_a_row);
    std::string error_text = writeAll(fd, block);
    if (!error_text.empty()) {
      gtype::PrintAndExit(gtype::ExitFailure, "Error: write tmpfile %s error:%s", temp_path.c_str(),
                          error_text.c_str());
    }
    offset += static_cast<std::int64_t>(block.size());
    // A short answer moves every later block: the reads ahead asked for the wrong bytes.
    if (static_cast<std::int64_t>(block.size()) < want) {
      reads.clear();
      asked_to = offset;
    }
    redrawProgress(shown, progressText(server_path, offset, size));
  });
  if (!gtype::GlobalUserInfo.NoPrintMsg) gtype::Print("\n");
}

// Length of the temp file: the bytes already fetched, where the download goes on.
std::int64_t seekTempEndOrExit(int fd, const std::string& temp_path) {
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: SeekEnd tmpfile %s error:%s\n",
                        temp_path.c_str(), errnoText(errno).c_str());
  }
  return end;
}

// A temp file longer than the server file cannot be a start of it: it is emptied so the
// file is fetched anew instead of being installed unread.
void restartTempOrExit(int fd, const std::string& temp_path, std::int64_t held, std::int64_t size) {
  gtype::Print("Warnning: download tmpfile %s holds %lld bytes, more than the server's %lld, fetching anew\n",
               temp_path.c_str(), static_cast<long long>(held), static_cast<long long>(size));
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: truncate tmpfile %s error:%s\n",
                        temp_path.c_str(), errnoText(errno).c_str());
  }
}

// Closes the complete temp file and moves it into place, but only when it holds exactly
// the server's size: anything else would install a wrong file as a finished one.
void installTempOrExit(gtype::UniqueFd& temp, const std::string& temp_path,
                       const std::string& local_path, std::int64_t size) {
  struct stat st {};
  if (::fstat(temp.get(), &st) != 0 || st.st_size != size) {
    gtype::PrintAndExit(
        gtype::ExitFailure, "Error: download tmpfile %s holds %lld bytes, not the server's %lld\n",
        temp_path.c_str(), static_cast<long long>(st.st_size), static_cast<long long>(size));
  }
  if (temp.close() != 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: write tmpfile %s error:%s", temp_path.c_str(),
                        errnoText(errno).c_str());
  }
  if (::rename(temp_path.c_str(), local_path.c_str()) != 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: Renmae %s to %s error:%s\n", temp_path.c_str(),
                        local_path.c_str(), errnoText(errno).c_str());
  }
}

// Opens (or creates) the temp file of entry path. In a tree download the entry's local
// directories were made when the list was built; a resumed run, or a mirror cleanup that
// removed a link standing where a folder belongs, may find them gone, so they are made
// again, never through a link. A single file keeps to the directories that exist.
int openTemp(const std::string& path, const std::string& temp_path) {
  constexpr int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  int fd = ::open(temp_path.c_str(), flags, 0644);
  if (fd >= 0 || errno != ENOENT || fp < 0) return fd;
  const std::size_t slash = path.rfind(gtype::DirectorySeparator);
  if (slash == std::string::npos || !makeLocalDirs(path.substr(0, slash))) {
    errno = ENOENT;
    return -1;
  }
  return ::open(temp_path.c_str(), flags, 0644);
}

// The entries after the current one, asked ahead in list order while the current file's
// own reads are in flight: the next file does not wait for the last block of this one, nor
// start its reads from one at its turn. A small file's one read goes out with its HEAD when
// the listing of this run gave its size: one round trip per file instead of two.
struct EntriesAhead {
  AheadWindow<EntryAhead, ReadWithHead> Window;
  std::int64_t Asked = 0;  // the next entry of Downloadlist to ask
  std::int64_t Count = 0;
  // The bytes of the entries in the window (from what their temp files held), and how many
  // of them still have reads to send: the pass that extends their reads runs only then.
  std::int64_t Window_bytes = 0;
  std::size_t Unasked = 0;
};

std::int64_t bytesAhead(const ReadWithHead& with) {
  return with.Asked_to >= 0 ? with.Listed_size - with.Held : 0;
}

bool hasReadsToSend(const ReadWithHead& with) {
  return with.Asked_to >= 0 && with.Asked_to < with.Listed_size;
}

// Asks the HEADs of the next entries while the window has room.
void askEntriesAhead(EntriesAhead& ahead) {
  for (; ahead.Window.hasRoom() && ahead.Asked < ahead.Count; ++ahead.Asked) {
    const auto at = static_cast<std::size_t>(ahead.Asked);
    const std::string next = Downloadlist[at];
    ReadWithHead with = startReadWithHead(next, listedSize(at));
    // The first read goes out before the HEAD it rides beside (when the horizon allows):
    // sent after it, it could come too late to be of use.
    if (ahead.Window_bytes < AheadHorizonBytes) {
      extendReadsAhead(with, 0, AheadHorizonBytes - ahead.Window_bytes);
    }
    ahead.Window_bytes += bytesAhead(with);
    if (hasReadsToSend(with)) ++ahead.Unasked;
    const bool may_read = with.Asked_to < 0;
    if (std::optional<request::HeadAnswer> known = takeKnownHead(at)) {
      ahead.Window.startReady(EntryAhead{std::move(*known), {}, 0}, std::move(with));
    } else {
      ahead.Window.start([next, may_read] { return askEntry(next, may_read); }, 0,
                         std::move(with));
    }
  }
}

// Asks what fits: the next entries' HEADs, then their range reads in list order within a
// horizon of bytes, so the budget goes to the files nearest their turn rather than to the
// first read of every file asked.
void topUpEntries(EntriesAhead& ahead) {
  const std::size_t limit = std::max(flightLimit(), bulkLaneThreads());
  askEntriesAhead(ahead);
  if (ahead.Unasked == 0) return;
  std::int64_t before = 0;
  ahead.Window.forEachContext([&](ReadWithHead& with) {
    if (before >= AheadHorizonBytes) return false;
    if (hasReadsToSend(with)) {
      extendReadsAhead(with, limit, AheadHorizonBytes - before);
      if (!hasReadsToSend(with)) --ahead.Unasked;
    }
    before += bytesAhead(with);
    return true;
  });
}

// Starts the next entries: asked ahead while the window goes ahead, else the next one alone,
// to be fetched at its turn.
void fillEntries(EntriesAhead& ahead) {
  if (!ahead.Window.empty() || ahead.Window.runsAhead()) {
    topUpEntries(ahead);
  } else if (ahead.Asked < ahead.Count) {
    ReadWithHead at_turn;
    at_turn.At_turn = true;
    ahead.Window.startReady(EntryAhead{}, std::move(at_turn));
    ++ahead.Asked;
  }
}

// An entry's turn: its own steps, with what was asked ahead for it, then the index.
void downEntry(EntriesAhead& ahead, EntryAhead asked_ahead, ReadWithHead with,
               const std::function<void()>& top_up) {
  const std::string& entry = Downloadlist[static_cast<std::size_t>(Downloadlistoffset)];
  if (with.At_turn) {
    noteFlightStart();
    downFile(entry);
    noteFlightTaken(0);
  } else {
    ahead.Window_bytes -= bytesAhead(with);
    if (hasReadsToSend(with)) --ahead.Unasked;
    takeReadWithHead(asked_ahead, entry, with);
    downFile(entry, &asked_ahead, top_up);
  }
  writeDownloadIndex(++Downloadlistoffset);
}

}  // namespace

void DownloadPath(const std::string& path) {
  std::string local_root = getFullPath(path).first;
  if (!isExistDir(local_root)) {
    gtype::PrintAndExit(gtype::ExitFailure,
                        "The download must specify an existing local directory.\n");
  }
  const auto count = static_cast<std::int64_t>(Downloadlist.size());
  if (Downloadlistoffset >= count) return;
  const std::string& first = Downloadlist[static_cast<std::size_t>(Downloadlistoffset)];
  if (gtype::GlobalUserInfo.SkipLastFile) {
    std::string temp_path = downloadTempPath(getFullPath(first).first);
    if (!isDryRun()) ::unlink(temp_path.c_str());  // -n skips whatever state the entry was left in
    writeDownloadIndex(++Downloadlistoffset);
  }
  if (isDryRun()) {
    dryRunDownload();
    return;
  }
  // The requests of the next entries go out ahead; each entry's own steps (temp file,
  // rename, time, index) still happen one entry after the other, in list order.
  EntriesAhead ahead;
  ahead.Asked = Downloadlistoffset;
  ahead.Count = count;
  const std::function<void()> top_up = [&ahead] { topUpEntries(ahead); };
  runInOrder(ahead.Window, [&ahead] { fillEntries(ahead); },
             [&](EntryAhead asked_ahead, ReadWithHead with) {
               downEntry(ahead, std::move(asked_ahead), std::move(with), top_up);
             });
}

void downFile(const std::string& path) { downFile(path, nullptr, {}); }

void downFile(const std::string& path, EntryAhead* ahead, const std::function<void()>& top_up) {
  // A list left by a run before the patterns changed may name an excluded entry.
  if (isExcluded(path, false)) {
    noteExcluded();
    return;
  }
  auto [local_path, server_path] = getFullPath(path);
  noteTurn(server_path);
  std::string temp_path = downloadTempPath(local_path);
  gtype::UniqueFd temp(openTemp(path, temp_path));
  if (!temp.valid() && errno == ENAMETOOLONG) {
    gtype::Print("Warnning: download %s skip, the name is too long for the local file system\n",
                 printableName(path).c_str());
    noteSkipped(path, "the name is too long for the local file system");
    return;
  }
  if (!temp.valid()) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: open download tmpfile %s error:%s\n",
                        temp_path.c_str(), errnoText(errno).c_str());
  }
  std::int64_t offset = seekTempEndOrExit(temp.get(), temp_path);
  gtype::ObxFileInfo info;
  // An answer asked ahead is taken as if the request had been sent now.
  int found = ahead != nullptr ? request::takeHeadAnswer(ahead->Head, info)
                               : request::HeadFile(server_path, info);
  if (skipEntry(local_path, server_path, info, found == 1, temp, temp_path)) return;
  if (info.Size < 0) {
    gtype::PrintAndExit(gtype::ExitFailure,
                        "Error: getfile %s error:the server reports a size of %lld bytes\n",
                        server_path.c_str(), static_cast<long long>(info.Size));
  }
  if (offset > info.Size) {
    restartTempOrExit(temp.get(), temp_path, offset, info.Size);
    offset = 0;
  }
  std::deque<StartedRead> started;
  if (ahead != nullptr) started = std::move(ahead->Reads);
  fetchRestOrExit(server_path, temp_path, temp.get(), offset, info.Size, std::move(started), top_up);
  installTempOrExit(temp, temp_path, local_path, info.Size);
  std::string error_text = setLocalMtime(local_path, info.Local_mtime);
  if (!error_text.empty()) {
    gtype::Print("Error: change %s mtime error:%s\n", local_path.c_str(), error_text.c_str());
    gtype::MarkError();
    noteFailed("mtime of " + local_path);
  }
  noteFetched(server_path, local_path, info.Size - offset);
}

}  // namespace obxdb
