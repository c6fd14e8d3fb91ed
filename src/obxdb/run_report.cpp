// The run report: settings read once, counts kept at the engine's decision points, the log
// lines of OBXTOOL_PROGRESS=log and the skipped entries and summary printed as the run ends.
#include "obxdb/run_report.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gtype/gtype.h"
#include "obxdb/exclude.h"
#include "obxdb/names.h"

namespace obxdb {

namespace {

// The counts, also read by the interrupt thread when it ends the process: atomics, and the
// lists under a lock that is never held while printing.
struct Tally {
  std::atomic<std::int64_t> Sent{0}, Fetched{0}, Unchanged{0}, Skipped{0}, Excluded{0},
      Deleted{0}, Failed{0}, Bytes{0};
  std::mutex Mux;
  std::vector<std::string> Skipped_lines;
  std::string Turn;
};
Tally tally;
bool counting = false;
// Entries named at the end; a tree of thousands of fifos is summed up past these.
constexpr std::size_t MaxSkippedNamed = 1000;
std::chrono::steady_clock::time_point started;

const char* envText(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? text : nullptr;
}

bool onOffSetting(const char* name) {
  const char* text = envText(name);
  if (text == nullptr) return false;
  // A value that is neither is taken as on: a mistyped OBXTOOL_DRY_RUN=yes must not send.
  return parseOnOff(text).value_or(true);
}

void warnInvalid() {
  if (const char* text = envText("OBXTOOL_PROGRESS"); text && !parseProgressMode(text)) {
    gtype::PrintBytes("Warnning: OBXTOOL_PROGRESS=" + printableName(text) +
                      " is not terminal, summary or log, terminal is used\n");
  }
  for (const char* name : {"OBXTOOL_DRY_RUN", "OBXTOOL_STRICT"}) {
    if (const char* text = envText(name); text && !parseOnOff(text)) {
      gtype::PrintBytes("Warnning: " + std::string(name) + "=" + printableName(text) +
                        " is not 0 or 1, 1 is used\n");
    }
  }
}

bool showsSummary() { return progressMode() != ProgressMode::Terminal || isStrict(); }

RunCounts snapshot() {
  return RunCounts{tally.Sent.load(),     tally.Fetched.load(), tally.Unchanged.load(),
                   tally.Skipped.load(),  tally.Excluded.load(), tally.Deleted.load(),
                   tally.Failed.load(),   tally.Bytes.load()};
}

bool isInterrupted(int status) { return status == 130 || status == 143; }

// The end of every run of a command that counts: Exit calls it with the status it got.
int endRun(int status) {
  std::string turn;
  std::vector<std::string> skipped;
  {
    std::lock_guard<std::mutex> lock(tally.Mux);
    turn = std::move(tally.Turn);
    skipped = tally.Skipped_lines;
  }
  const bool failed_here = status != 0 && !isInterrupted(status) && !turn.empty();
  if (failed_here) ++tally.Failed;
  if (status == 0 && isStrict() && tally.Skipped.load() > 0) status = ExitStrictSkips;
  if (!showsSummary()) return status;
  std::string text = gtype::OutputAtLineStart() ? "" : "\n";
  if (failed_here && progressMode() == ProgressMode::Log) text += "failed " + turn + "\n";
  for (const std::string& line : skipped) text += line;
  const auto unnamed = tally.Skipped.load() - static_cast<std::int64_t>(skipped.size());
  if (unnamed > 0) text += "Skipped: " + std::to_string(unnamed) + " more entries\n";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  text += summaryLine(snapshot(), seconds, isDryRun());
  gtype::PrintBytes(text);
  return status;
}

void endTurn() {
  std::lock_guard<std::mutex> lock(tally.Mux);
  tally.Turn.clear();
}

// Holds the stream's lock while a count and its line change together: the interrupt thread
// takes the lock before it prints the summary, so the summary never counts a line that is
// not there, or misses one that is.
struct StdoutHeld {
  StdoutHeld() { flockfile(stdout); }
  ~StdoutHeld() { funlockfile(stdout); }
  StdoutHeld(const StdoutHeld&) = delete;
  StdoutHeld& operator=(const StdoutHeld&) = delete;
};

bool logs() { return counting && progressMode() == ProgressMode::Log; }

// A line of the log mode, or under the dry run its "would" form, printed in every mode.
void logLine(const std::string& done, const std::string& would, const std::string& rest) {
  if (isDryRun()) {
    gtype::PrintBytes("would " + would + " " + rest + "\n");
  } else if (logs()) {
    gtype::PrintBytes(done + " " + rest + "\n");
  }
}

}  // namespace

std::optional<ProgressMode> parseProgressMode(std::string_view text) {
  if (text == "terminal") return ProgressMode::Terminal;
  if (text == "summary") return ProgressMode::Summary;
  if (text == "log") return ProgressMode::Log;
  return std::nullopt;
}

std::optional<bool> parseOnOff(std::string_view text) {
  if (text == "0") return false;
  if (text == "1") return true;
  return std::nullopt;
}

ProgressMode progressMode() {
  static const ProgressMode mode = [] {
    const char* text = envText("OBXTOOL_PROGRESS");
    return text ? parseProgressMode(text).value_or(ProgressMode::Terminal)
                : ProgressMode::Terminal;
  }();
  return mode;
}

bool isDryRun() {
  static const bool is_on = onOffSetting("OBXTOOL_DRY_RUN");
  return is_on;
}

bool isStrict() {
  static const bool is_on = onOffSetting("OBXTOOL_STRICT");
  return is_on;
}

bool reportsCommand(std::string_view active) {
  return active == "upload" || active == "download" || active == "delete";
}

bool LogModeLeavesOutSettings(std::string_view active) {
  return reportsCommand(active) && progressMode() == ProgressMode::Log;
}

void StartRunReport() {
  warnInvalid();
  gtype::UserInfo& info = gtype::GlobalUserInfo;
  if (info.Active == "upload" || info.Active == "download") loadExcludesOrExit();
  if (!reportsCommand(info.Active)) return;
  // The log mode prints its own line per file: the progress lines, the success lines and
  // the lines of files skipped as unchanged are those of -q.
  if (progressMode() == ProgressMode::Log) info.NoPrintMsg = true;
  counting = true;
  started = std::chrono::steady_clock::now();
  gtype::SetExitHook(endRun);
}

std::string summaryLine(const RunCounts& c, double seconds, bool is_dry_run) {
  const double rate = seconds > 0 ? static_cast<double>(c.Bytes) / seconds : 0;
  char tail[96];
  std::snprintf(tail, sizeof tail, " bytes in %.2f s, %.0f bytes/s\n", seconds, rate);
  return std::string(is_dry_run ? "Summary (dry run): " : "Summary: ") + "sent " +
         std::to_string(c.Sent) + ", fetched " + std::to_string(c.Fetched) +
         ", skipped unchanged " + std::to_string(c.Unchanged) + ", skipped for a reason " +
         std::to_string(c.Skipped) + ", excluded " + std::to_string(c.Excluded) +
         ", deleted " + std::to_string(c.Deleted) + ", failed " + std::to_string(c.Failed) +
         ", " + std::to_string(c.Bytes) + tail;
}

void noteSent(const std::string& local_path, const std::string& server_path, std::int64_t bytes) {
  const StdoutHeld held;
  ++tally.Sent;
  tally.Bytes += bytes;
  endTurn();
  logLine("sent", "send",
          printableName(local_path) + " -> " + printableName(server_path) + ", " +
              std::to_string(bytes) + " bytes");
}

void noteFetched(const std::string& server_path, const std::string& local_path,
                 std::int64_t bytes) {
  const StdoutHeld held;
  ++tally.Fetched;
  tally.Bytes += bytes;
  endTurn();
  logLine("fetched", "fetch",
          printableName(server_path) + " -> " + printableName(local_path) + ", " +
              std::to_string(bytes) + " bytes");
}

void noteDeleted(const std::string& what) {
  const StdoutHeld held;
  ++tally.Deleted;
  endTurn();
  logLine("deleted", "delete", printableName(what));
}

void noteFailed(const std::string& what) {
  const StdoutHeld held;
  ++tally.Failed;
  endTurn();
  if (logs()) gtype::PrintBytes("failed " + printableName(what) + "\n");
}

void noteUnchanged() {
  ++tally.Unchanged;
  endTurn();
}

void noteSkipped(const std::string& path, const std::string& reason) {
  ++tally.Skipped;
  std::lock_guard<std::mutex> lock(tally.Mux);
  tally.Turn.clear();
  if (tally.Skipped_lines.size() >= MaxSkippedNamed) return;
  tally.Skipped_lines.push_back("Skipped: " + printableName(path) + ": " + reason + "\n");
}

void noteExcluded() { ++tally.Excluded; }

void noteTurn(const std::string& path) {
  std::lock_guard<std::mutex> lock(tally.Mux);
  tally.Turn = printableName(path);
}

bool quietUnchanged() { return logs(); }

}  // namespace obxdb
