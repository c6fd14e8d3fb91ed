// The upload command: the upload list file, and the window of walk files whose uploads run
// ahead of their turn.
#include "obxdb/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "gtype/gtype.h"
#include "gtype/unique_fd.h"
#include "obxdb/ahead_window.h"
#include "obxdb/block_upload.h"
#include "obxdb/dry_run.h"
#include "obxdb/exclude.h"
#include "obxdb/local_fs.h"
#include "obxdb/paths.h"
#include "obxdb/pipeline.h"
#include "obxdb/resume_names.h"
#include "obxdb/run_lock.h"
#include "obxdb/run_report.h"
#include "obxdb/state_dir.h"
#include "obxdb/state.h"
#include "obxdb/upload_ahead.h"
#include "request/request.h"

namespace obxdb {

namespace {

// Consecutive failed reads after which loading gives up instead of trying forever.
constexpr int ListReadAttempts = 3;

std::string uploadListPath() {
  const std::string& state_folder = uploadStateFolder();
  if (!state_folder.empty()) return state_folder + "/" + UploadListName;
  return gtype::GlobalUserInfo.Local_path + gtype::DirectorySeparator + UploadListName;
}

// The files of the walk whose turn has not come, in walk order, each with its upload
// started (or, at a window of one, kept to run at its turn) and carrying its walk step.
struct UploadQueue {
  AheadWindow<UploadPrep, WalkStep> Preps{&commandBudget()};
  std::optional<WalkStep> Waiting;      // taken from the walk, its bytes not yet free
  bool Walk_done = false;
};

// The size the upload will read, for the memory bound only; the upload looks again.
std::int64_t sizeForBound(const std::string& sub_path) {
  struct stat st {};
  if (::stat(getFullPath(sub_path).first.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

// Starts the upload of one walk step; false when its content does not fit the bytes free.
bool startStep(UploadQueue& queue, WalkStep& step) {
  if (step.Step != WalkStep::Kind::File) {
    queue.Preps.startReady(UploadPrep{}, std::move(step));
    return true;
  }
  const std::int64_t size = sizeForBound(step.Rel_path);
  const bool is_big = size > BigFileThreshold;
  const std::string sub_path = step.Rel_path;
  // The step is copied: a start the budget refuses leaves it waiting. A large file's
  // preparation reads nothing; its multipart upload starts ahead too, taking its workers'
  // buffers from the budget itself, so that the blocks of several large files are in flight
  // at once (the service stores the blocks of one file one after the other, each made
  // durable before the next, and a link's round trips add up file by file). The files after
  // it go on being sent meanwhile; their lines still wait for their turns.
  const bool start_big = queue.Preps.runsAhead();
  return queue.Preps.start([sub_path, start_big] { return prepareUpload(sub_path, start_big); },
                           is_big ? 0 : size, step);
}

// Takes files from the walk and starts their uploads in walk order, while the window has
// room and their content fits the bytes free.
void fillUploadQueue(UploadWalk& walk, UploadQueue& queue) {
  while (queue.Preps.hasRoom()) {
    if (!queue.Waiting) {
      if (queue.Walk_done) return;
      WalkStep step = nextWalkStep(walk);
      if (step.Step == WalkStep::Kind::End) {
        queue.Walk_done = true;
        return;
      }
      // A directory that cannot be read ends the run when its turn comes.
      if (step.Step == WalkStep::Kind::Failed) queue.Walk_done = true;
      queue.Waiting = std::move(step);
    }
    if (!startStep(queue, *queue.Waiting)) return;
    queue.Waiting.reset();
  }
}

// Files started past a multipart upload before it runs: as many as the command's cap allows,
// whatever the controller's limit, which cannot measure while the main thread waits for
// the blocks. Their content is bounded by the byte budget. Measured at 20 ms one way, a
// mixed tree up (three 20 MiB files first, then 200 small ones) sent the small files only
// after the last multipart upload when 32 went past, 0.3 s of its 2 s.
std::size_t pastMultipartFloor() { return static_cast<std::size_t>(pipelineDepth()); }

// Before a multipart upload runs on the main thread, which takes no result meanwhile, the
// files after it are started deeper than the controller's limit, which it had no round to
// raise: their whole-file PUTs go out beside the file's block workers.
void startPastMultipart(UploadWalk& walk, UploadQueue& queue) {
  if (!queue.Preps.runsAhead()) return;
  queue.Preps.setFloor(pastMultipartFloor());
  fillUploadQueue(walk, queue);
  queue.Preps.setFloor(0);
}

// The file the interrupted run was working on, taken up before the walk.
void takeUpLastLine(const std::string& last) {
  if (isExcluded(last, false)) return;
  if (!gtype::GlobalUserInfo.SkipLastFile) {
    uploadFile(last);
    return;
  }
  // Skipped for good: its blocks are never to be resumed; a failure changes nothing.
  const std::string cache_path = blockCachePath(getFullPath(last).first);
  if (!isDryRun()) ::unlink(cache_path.c_str());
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
  fp = isDryRun() ? openListReadOnly(list_path)
                  : ::open(list_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fp < 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "open file %s error:%s\n", list_path.c_str(),
                        errnoText(errno).c_str());
  }
  if (!isDryRun()) holdListFileOrExit(fp, list_path, gtype::GlobalUserInfo.Local_path);
  UploadListContent content = readUploadList(fp);
  // The dry run reads the list as it stands and writes its lines nowhere.
  if (isDryRun()) fp = listSinkFor(fp);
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
  UploadQueue queue;
  runInOrder(
      queue.Preps, [&] { fillUploadQueue(walk, queue); },
      [](const WalkStep& step) {
        // Listed before its upload is finished: the last line of an interrupted run names
        // the file that was in progress.
        if (step.Step != WalkStep::Kind::File) return;
        const std::string error_text = writeAll(fp, step.Rel_path + "\n");
        if (!error_text.empty()) {
          gtype::PrintAndExit(gtype::ExitFailure, "write upload cache file error:%s\n",
                              error_text.c_str());
        }
      },
      [&](const UploadPrep& prep, const WalkStep& step) {
        if (step.Step != WalkStep::Kind::File) {
          if (step.Step == WalkStep::Kind::Failed) request::applyEnding(step.Failure);
          gtype::PrintBytes(step.Notice);
          return;
        }
        if (prep.Stage == UploadPrep::Kind::Big) startPastMultipart(walk, queue);
        finishUpload(prep);
      });
}

void RemoveUploadList() {
  if (!gtype::GlobalUserInfo.Local_path_is_dir) return;
  if (fp >= 0) {
    ::close(fp);
    fp = -1;
  }
  if (isDryRun()) return;
  const std::string list_path = uploadListPath();
  if (::unlink(list_path.c_str()) != 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "remove cache file %s error:%s\n", list_path.c_str(),
                        errnoText(errno).c_str());
  }
}

void uploadFile(const std::string& sub_path) { finishUpload(prepareUpload(sub_path)); }

}  // namespace obxdb
