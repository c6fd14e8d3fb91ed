// The upload command: the upload list file, and the window of walk files whose uploads run
// ahead of their turn.
#include "obxdb/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include "gtype/gtype.h"
#include "gtype/unique_fd.h"
#include "obxdb/block_upload.h"
#include "obxdb/local_fs.h"
#include "obxdb/paths.h"
#include "obxdb/pipeline.h"
#include "obxdb/state.h"
#include "obxdb/upload_ahead.h"
#include "request/request.h"

namespace obxdb {

namespace {

// Consecutive failed reads after which loading gives up instead of trying forever.
constexpr int ListReadAttempts = 3;

std::string uploadListPath() {
  return gtype::GlobalUserInfo.Local_path + gtype::DirectorySeparator + UploadListName;
}

// Most bytes of file content that whole-file uploads sent ahead read at once.
constexpr std::int64_t UploadAheadBytes = 32 * 1048576;

struct PendingUpload {
  WalkStep Step;
  std::optional<Ahead<UploadPrep>> Prep;  // none until started
  std::int64_t Bytes = 0;                 // content it reads, counted while started
  bool Is_big = false;
};

// Files of the walk whose turn has not come, in walk order; the first ones started.
struct UploadWindow {
  std::deque<PendingUpload> Files;
  std::int64_t Bytes_started = 0;
  bool Walk_done = false;
};

Ahead<UploadPrep> startUploadPrep(const std::string& sub_path, bool run_ahead) {
  return startAhead<UploadPrep>([sub_path] { return prepareUpload(sub_path); }, run_ahead);
}

// The size the upload will read, for the memory bound only; the upload looks again.
std::int64_t sizeForBound(const std::string& sub_path) {
  struct stat st {};
  if (::stat(getFullPath(sub_path).first.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

// Takes up to pipelineDepth() files from the walk and starts their uploads in walk order,
// while their content fits the memory bound. A multipart upload is never overlapped: the
// files after one wait until it is done.
void fillUploadWindow(UploadWalk& walk, UploadWindow& window) {
  const auto depth = static_cast<std::size_t>(pipelineDepth());
  const std::size_t wanted = depth <= 1 ? 1 : aheadWindow();
  while (!window.Walk_done && window.Files.size() < wanted) {
    PendingUpload pending;
    pending.Step = nextWalkStep(walk);
    if (pending.Step.Step == WalkStep::Kind::End) {
      window.Walk_done = true;
      break;
    }
    // A directory that cannot be read ends the run when its turn comes.
    if (pending.Step.Step == WalkStep::Kind::Failed) window.Walk_done = true;
    window.Files.push_back(std::move(pending));
  }
  if (wanted <= 1) return;
  for (PendingUpload& pending : window.Files) {
    if (pending.Step.Step == WalkStep::Kind::Notice) continue;
    if (pending.Step.Step != WalkStep::Kind::File) return;
    if (pending.Prep) {
      if (pending.Is_big) return;
      continue;
    }
    const std::int64_t size = sizeForBound(pending.Step.Rel_path);
    pending.Is_big = size > BigFileThreshold;
    const std::int64_t bytes = pending.Is_big ? 0 : size;
    if (window.Bytes_started > 0 && window.Bytes_started + bytes > UploadAheadBytes) return;
    pending.Bytes = bytes;
    window.Bytes_started += bytes;
    pending.Prep = startUploadPrep(pending.Step.Rel_path, true);
    if (pending.Is_big) return;
  }
}

// The file the interrupted run was working on, taken up before the walk.
void takeUpLastLine(const std::string& last) {
  if (!gtype::GlobalUserInfo.SkipLastFile) {
    uploadFile(last);
    return;
  }
  // Skipped for good: its blocks are never to be resumed; a failure changes nothing.
  const std::string cache_path = getFullPath(last).first + ".kovadat";
  ::unlink(cache_path.c_str());
}

}  // namespace

UploadListContent readUploadList(int fd) {
  UploadListContent content;
  std::string pending;
  char buffer[4096];
  int failures = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string error_text = errnoText(errno);
      gtype::Print("%s\n", error_text.c_str());
      if (++failures >= ListReadAttempts) {
        content.Fatal_error = error_text;
        return content;
      }
      // The bytes delivered before the error count as a line of their own.
      if (!pending.empty()) content.Lines.push_back(std::exchange(pending, {}));
      continue;
    }
    failures = 0;
    // Bytes after the last line feed at the end of the file name nothing.
    if (n == 0) return content;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        pending.push_back(buffer[i]);
      } else if (!pending.empty()) {
        content.Lines.push_back(std::exchange(pending, {}));
      }
    }
  }
}

bool isListablePath(std::string_view rel_path) {
  if (rel_path.empty()) return false;
  std::string_view sep = gtype::DirectorySeparator;
  if (sep.empty()) sep = "/";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = rel_path.find(sep, start);
    std::string_view part = rel_path.substr(start, end == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + sep.size();
  }
}

void LoadUploadList() {
  if (!gtype::GlobalUserInfo.Local_path_is_dir) return;
  const std::string list_path = uploadListPath();
  fp = ::open(list_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fp < 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "open file %s error:%s\n", list_path.c_str(),
                        errnoText(errno).c_str());
  }
  UploadListContent content = readUploadList(fp);
  if (!content.Fatal_error.empty()) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: read upload list file %s error:%s\n",
                        list_path.c_str(), content.Fatal_error.c_str());
  }
  // A line the walk cannot have written (a damaged or edited list) could name a path
  // outside the tree; it is neither trusted as done nor taken up.
  std::string last;
  for (std::string& line : content.Lines) {
    if (!isListablePath(line)) continue;
    last = line;
    Uploadlist[std::move(line)] = 1;
  }
  if (!last.empty()) takeUpLastLine(last);
  if (::lseek(fp, 0, SEEK_END) < 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "%s Seek offset SeekEnd error:%s\n", list_path.c_str(),
                        errnoText(errno).c_str());
  }
}

void UploadPath(const std::string& path) {
  if (!gtype::GlobalUserInfo.Local_path_is_dir) {
    uploadFile(path);
    return;
  }
  UploadWalk walk;
  walk.Root = path;
  UploadWindow window;
  for (;;) {
    fillUploadWindow(walk, window);
    if (window.Files.empty()) return;
    PendingUpload pending = std::move(window.Files.front());
    window.Files.pop_front();
    if (pending.Step.Step == WalkStep::Kind::Failed) request::applyEnding(pending.Step.Failure);
    if (pending.Step.Step == WalkStep::Kind::Notice) {
      gtype::PrintBytes(pending.Step.Notice);
      continue;
    }
    // Listed before its upload is finished: the last line of an interrupted run names the
    // file that was in progress.
    const std::string error_text = writeAll(fp, pending.Step.Rel_path + "\n");
    if (!error_text.empty()) {
      gtype::PrintAndExit(gtype::ExitFailure, "write upload cache file error:%s\n",
                          error_text.c_str());
    }
    // Not started ahead: sent now, at its turn, on this thread.
    if (!pending.Prep) pending.Prep = startUploadPrep(pending.Step.Rel_path, false);
    UploadPrep prep = pending.Prep->take();
    window.Bytes_started -= pending.Bytes;
    finishUpload(prep);
  }
}

void RemoveUploadList() {
  if (!gtype::GlobalUserInfo.Local_path_is_dir) return;
  if (fp >= 0) {
    ::close(fp);
    fp = -1;
  }
  const std::string list_path = uploadListPath();
  if (::unlink(list_path.c_str()) != 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "remove cache file %s error:%s\n", list_path.c_str(),
                        errnoText(errno).c_str());
  }
}

void uploadFile(const std::string& sub_path) { finishUpload(prepareUpload(sub_path)); }

}  // namespace obxdb
