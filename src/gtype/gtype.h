// Shared records, process-wide settings and the one way out of the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gtype {

// The settings of one run, filled from the command line and validated before any command runs.
struct UserInfo {
  std::string User;
  std::string Passwd;
  std::string Local_path = ".";
  std::string Server_path;
  std::string Cluster = "KOVA-MY";
  std::string Active;
  bool Local_path_is_dir = false;
  bool SkipLastFile = false;
  bool NoPrintMsg = false;
  bool CompareMtime = false;
  bool Ssl = false;
  bool Md5 = false;
  bool DeleteExtraneousFiles = false;
  bool Recursive = false;
  bool operator==(const UserInfo&) const = default;
};

// Facts of a local file system entry; Mtime in whole seconds since 1970 UTC.
struct LocalFileInfo {
  bool Isdir = false;
  std::int64_t Size = 0;
  std::int64_t Mtime = 0;
  bool operator==(const LocalFileInfo&) const = default;
};

// Facts of a server path from a HEAD answer; Local_mtime 0 means no time.
struct ObxFileInfo {
  std::string Ftype;
  std::int64_t Size = 0;
  std::int64_t Local_mtime = 0;
  bool operator==(const ObxFileInfo&) const = default;
};

// One entry of a server listing page.
struct ObxListFileNode {
  std::string Name;
  std::int64_t Ctime = 0;
  std::int64_t Size = 0;
  std::string Type;
  bool operator==(const ObxListFileNode&) const = default;
};

// One page of a server listing; Iter equals ListEndIter on the last page.
struct ObxlistInfo {
  std::vector<ObxListFileNode> Files;
  std::string Iter;
  bool operator==(const ObxlistInfo&) const = default;
};

// The iterator the service sends with the last page of a listing.
inline constexpr std::string_view ListEndIter = "bmV4dCBpbmRleDpFT0Y=";

// The block of multipart uploads and of range reads: 1 MiB.
inline constexpr std::int64_t BlockSize = 1048576;

inline constexpr std::string_view Version = "1.0.0";

// Exit statuses: usage errors and path checks, every other failure.
inline constexpr int ExitUsage = 2;
inline constexpr int ExitFailure = 1;

// The settings record. Written only on the main thread: by the command-line checks, and
// once more by the download of a single file, which sets Server_path to "/" before any
// request of the transfer is sent. Read-only once a command runs, so jobs sent ahead and
// upload workers read it without a lock; a change after that point would need one.
extern UserInfo GlobalUserInfo;
// "/" from the start of the command on; read-only like GlobalUserInfo from then on.
extern std::string DirectorySeparator;

// Prints formatted text to standard output. Text without a final line feed (progress
// lines, some messages) is flushed at once; whole lines are flushed before the program
// waits for the service (ClientDo, a result taken ahead) and when it ends.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes raw bytes (NUL bytes included) to standard output, flushed as Print flushes.
void PrintBytes(std::string_view bytes);

// False while the last text written to standard output ended without a line feed (a
// progress line being redrawn).
bool OutputAtLineStart();

// Flushes standard output and ends the process with the given status at once. Safe while
// upload workers run: no static destructors run under them.
[[noreturn]] void Exit(int status);

// A function Exit calls once, before it flushes, with the status it was given; what it
// returns is the status the process ends with. It may print. Set on the main thread before
// any other thread starts.
using ExitHook = int (*)(int status);
void SetExitHook(ExitHook hook);

// The one way out with a message: prints it like Print, flushes and ends the process with
// status through Exit. A message with raw bytes (an answer body) is printed in pieces and
// followed by Exit instead.
//
// Naming rule: a function of ours that may end the process says so in its name, "...OrExit"
// when it may also return and "...AndExit" when it never returns. The names the protocol
// description fixes (HeadFile, ListDir, UploadFile, getUrl, GetLoaclPathInfo, downFile, ...)
// keep their names; their header comment says when they end the process.
[[noreturn]] void PrintAndExit(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Records that an "Error:" line was printed by a run that goes on, so the run ends with
// ExitFailure instead of 0.
void MarkError();

// The status a run that reached its end returns: 0, or ExitFailure after MarkError.
int FinalStatus();

}  // namespace gtype
