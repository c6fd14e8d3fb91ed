// What a transfer did, told the way scripts and cron want it: the settings OBXTOOL_PROGRESS,
// OBXTOOL_DRY_RUN and OBXTOOL_STRICT, the counts of a run, its log lines and its summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace obxdb {

// A run that skipped an entry for a reason other than "unchanged" ends with this status
// under OBXTOOL_STRICT=1, when nothing else failed.
inline constexpr int ExitStrictSkips = 3;

enum class ProgressMode { Terminal, Summary, Log };

// The mode a text of OBXTOOL_PROGRESS names; nullopt for any other text.
std::optional<ProgressMode> parseProgressMode(std::string_view text);

// The value a text of OBXTOOL_DRY_RUN or OBXTOOL_STRICT sets: "0" or "1", nullopt otherwise.
std::optional<bool> parseOnOff(std::string_view text);

// The settings as the environment holds them; the process-wide values are read once.
ProgressMode progressMode();
bool isDryRun();
bool isStrict();

// True for the commands these settings apply to: upload, download, delete (and mkdir for
// the dry run).
bool reportsCommand(std::string_view active);

// True when the settings block is left out: the log mode of a command it applies to.
bool LogModeLeavesOutSettings(std::string_view active);

// Prints the "Warnning: " lines of the settings above that hold no valid value, reads the
// exclude file, and for upload, download and delete starts counting: the log mode then
// keeps the terminal's lines quiet, and Exit prints the summary. Main thread, before the
// command.
void StartRunReport();

// What the counts of a run are.
struct RunCounts {
  std::int64_t Sent = 0;
  std::int64_t Fetched = 0;
  std::int64_t Unchanged = 0;
  std::int64_t Skipped = 0;  // for a reason other than "unchanged"
  std::int64_t Excluded = 0;
  std::int64_t Deleted = 0;
  std::int64_t Failed = 0;
  std::int64_t Bytes = 0;
  bool operator==(const RunCounts&) const = default;
};

// The last line of a run: "Summary: sent N, ..., B bytes in S.SS s, R bytes/s\n".
std::string summaryLine(const RunCounts& counts, double seconds, bool is_dry_run);

// The hooks at the engine's decision and print points. Main thread only, at the entry's turn.
// A file sent (upload) or fetched (download): its log line, or under the dry run the line
// saying it would be.
void noteSent(const std::string& local_path, const std::string& server_path, std::int64_t bytes);
void noteFetched(const std::string& server_path, const std::string& local_path,
                 std::int64_t bytes);
// A deletion; what names it ("server file /x", "local directory /y", or the server path of
// the delete command).
void noteDeleted(const std::string& what);
// A deletion, or a mtime after a fetch, that failed with an "Error:" line and the run went on.
void noteFailed(const std::string& what);
void noteUnchanged();
// An entry left out for a reason (a name that cannot travel, a fifo, a dangling link, ...).
void noteSkipped(const std::string& path, const std::string& reason);
void noteExcluded();
// The entry whose turn it is: named by a "failed" line when the run ends there.
void noteTurn(const std::string& path);

// True when the terminal's line for a file skipped as unchanged is left out (the log mode).
bool quietUnchanged();

}  // namespace obxdb
