// One file's upload as a part that runs ahead and a part applied at the file's turn, and
// the upload walk read as it goes.
#include "obxdb/upload_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "gtype/gtype.h"
#include "gtype/unique_fd.h"
#include "obxdb/block_upload.h"
#include "obxdb/names.h"
#include "obxdb/exclude.h"
#include "obxdb/paths.h"
#include "obxdb/resume_names.h"
#include "obxdb/run_report.h"
#include "obxdb/state.h"

namespace obxdb {

namespace {

request::Ending failureOf(std::string text) {
  return request::Ending{true, std::move(text), gtype::ExitFailure};
}

UploadPrep skipped(std::string notice, std::string reason = {}) {
  UploadPrep prep;
  prep.Notice = std::move(notice);
  prep.Skip_reason = std::move(reason);
  return prep;
}

constexpr const char* NotRegularReason = "not a regular file";

UploadPrep failed(request::Ending failure) {
  UploadPrep prep;
  prep.Stage = UploadPrep::Kind::Fail;
  prep.Failure = std::move(failure);
  return prep;
}

// GetLoaclPathInfo without ending the process: 1 found, 0 nothing there, or the message
// GetLoaclPathInfo would end the process with.
int statLocal(const std::string& path, gtype::LocalFileInfo& info, request::Ending& failure) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    failure = failureOf("Error: stat localPath " + path + " error:" + errnoText(errno) + "\n");
    return -1;
  }
  info.Isdir = S_ISDIR(st.st_mode);
  info.Size = st.st_size;
  info.Mtime = st.st_mtim.tv_sec;
  return 1;
}

std::string notRegularNotice(const std::string& local_path) {
  return "upload file " + local_path + " skip, not a regular file.\n";
}

// The upload decision: the time to send, or the prep that ends the file here.
std::optional<UploadPrep> decide(const std::string& local_path, const std::string& server_path,
                                 std::int64_t& mtime) {
  gtype::LocalFileInfo local;
  request::Ending failure;
  int found = statLocal(local_path, local, failure);
  if (found < 0) return failed(std::move(failure));
  if (found == 0) return skipped("", "nothing there (a dangling link, or gone since listed)");
  if (local.Isdir) return skipped(notRegularNotice(local_path), NotRegularReason);
  mtime = local.Mtime;
  const gtype::UserInfo& info = gtype::GlobalUserInfo;
  if (!info.CompareMtime) return std::nullopt;

  request::HeadAnswer remote = request::headFileAnswer(server_path);
  if (remote.Failure.Ends) return failed(std::move(remote.Failure));
  if (remote.Found == 0 || remote.Info.Local_mtime != local.Mtime) return std::nullopt;
  // An interrupted block upload of this file is finished whatever the times say.
  gtype::LocalFileInfo cache;
  found = statLocal(blockCachePath(local_path), cache, failure);
  if (found < 0) return failed(std::move(failure));
  if (found == 1) return std::nullopt;
  if (info.NoPrintMsg) return skipped("");
  return skipped("upload file " + local_path + " skip, local file unchanged.\n");
}

// Reads the directory of relative path `path` into a new level of the walk; the failure
// that ends the walk when it cannot be read.
std::optional<request::Ending> enterLevel(UploadWalk& walk, const std::string& path) {
  // The root's path ends with the separator, as the message shows it.
  const std::string dir_path = gtype::GlobalUserInfo.Local_path + gtype::DirectorySeparator + path;
  UploadWalk::Level level;
  level.Path = path;
  std::string error_text;
  if (!readDirSorted(dir_path, level.Entries, error_text)) {
    return failureOf("open local dir " + dir_path + " error:" + error_text + "\n");
  }
  walk.Levels.push_back(std::move(level));
  return std::nullopt;
}

// A name that the upload list or the service's listings cannot carry is never sent: its
// list line would read back as other names, or the service would list it back changed
// and a mirror download would take the original for extraneous. The notice saying so.
std::optional<std::string> unsendableNotice(const std::string& rel_path, std::string_view name) {
  const char* reason = nullptr;
  switch (localNameProblem(name)) {
    case NameProblem::None: return std::nullopt;
    case NameProblem::NotUtf8: reason = "the name is not valid UTF-8"; break;
    case NameProblem::LineFeed: reason = "the name cannot be stored in the upload list"; break;
  }
  noteSkipped(getFullPath(rel_path).first, reason);
  return "Warnning: upload file " + printableName(getFullPath(rel_path).first) + " skip, " +
         reason + "\n";
}

WalkStep failedStep(request::Ending failure) {
  WalkStep step;
  step.Step = WalkStep::Kind::Failed;
  step.Failure = std::move(failure);
  return step;
}

}  // namespace

namespace {

UploadPrep prepareUploadOf(const std::string& sub_path) {
  const auto [local_path, server_path] = getFullPath(sub_path);
  std::int64_t mtime = 0;
  if (std::optional<UploadPrep> ended = decide(local_path, server_path, mtime)) return *ended;
  // Non-blocking only so that a fifo cannot hang the open; regular files read as usual.
  gtype::UniqueFd file(::open(local_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    return failed(failureOf("Openfile " + local_path + " error:" + errnoText(errno) + "\n"));
  }
  // Directories reached through a link, fifos, devices and sockets are no file objects.
  struct stat st {};
  if (::fstat(file.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return skipped(notRegularNotice(local_path), NotRegularReason);
  }
  const off_t size = ::lseek(file.get(), 0, SEEK_END);
  if (size < 0) {
    return failed(failureOf("Seekend " + local_path + " error:" + errnoText(errno) + "\n"));
  }
  UploadPrep prep;
  prep.Local_path = local_path;
  prep.Server_path = server_path;
  prep.Size = size;
  prep.Mtime = mtime;
  if (size > BigFileThreshold) {
    prep.Stage = UploadPrep::Kind::Big;
    return prep;
  }
  // What the dry run would send is known here; it reads and sends nothing more.
  if (isDryRun()) {
    prep.Stage = UploadPrep::Kind::Sent;
    return prep;
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(size));
  std::string error_text;
  bool is_read = ::lseek(file.get(), 0, SEEK_SET) == 0;
  if (!is_read) error_text = errnoText(errno);
  if (is_read) is_read = readToEnd(file.get(), content, error_text);
  if (!is_read) {
    return failed(failureOf("readall " + local_path + " data error:" + error_text + "\n"));
  }
  prep.Stage = UploadPrep::Kind::Sent;
  prep.Failure = request::uploadFileAnswer(server_path, content, mtime);
  return prep;
}

}  // namespace

UploadPrep prepareUpload(const std::string& sub_path, bool start_big) {
  UploadPrep prep = prepareUploadOf(sub_path);
  if (start_big && prep.Stage == UploadPrep::Kind::Big) {
    prep.Early = startMultipartEarly(prep.Local_path, prep.Server_path, prep.Size, prep.Mtime);
  }
  // A skip or a failure names its file in the run report.
  if (prep.Local_path.empty()) prep.Local_path = getFullPath(sub_path).first;
  return prep;
}

void finishUpload(const UploadPrep& prep) {
  const bool is_quiet = gtype::GlobalUserInfo.NoPrintMsg;
  switch (prep.Stage) {
    case UploadPrep::Kind::Skip:
      if (!prep.Notice.empty()) gtype::PrintBytes(prep.Notice);
      if (prep.Skip_reason.empty()) {
        noteUnchanged();
      } else {
        noteSkipped(prep.Local_path, prep.Skip_reason);
      }
      return;
    case UploadPrep::Kind::Fail:
      noteTurn(prep.Local_path);
      request::applyEnding(prep.Failure);
      return;
    case UploadPrep::Kind::Big:
      if (isDryRun()) break;
      noteTurn(prep.Local_path);
      uploadBigFile(prep.Local_path, prep.Server_path, prep.Size, prep.Mtime, prep.Early);
      break;
    case UploadPrep::Kind::Sent:
      if (isDryRun()) break;
      noteTurn(prep.Local_path);
      if (!is_quiet) gtype::Print("upload file %s ...", prep.Local_path.c_str());
      request::applyEnding(prep.Failure);
      if (!is_quiet) gtype::Print("\b\b\bsuccess\n");
      break;
  }
  noteSent(prep.Local_path, prep.Server_path, prep.Size);
}

WalkStep nextWalkStep(UploadWalk& walk) {
  if (!walk.Started) {
    walk.Started = true;
    if (std::optional<request::Ending> failure = enterLevel(walk, walk.Root)) {
      return failedStep(std::move(*failure));
    }
  }
  while (!walk.Levels.empty()) {
    UploadWalk::Level& level = walk.Levels.back();
    while (level.Next_entry < level.Entries.size()) {
      const DirEntry& entry = level.Entries[level.Next_entry++];
      if (isReservedLocalName(entry.Name)) continue;
      std::string rel_path = joinRelative(level.Path, entry.Name);
      if (isExcluded(rel_path, entry.Is_dir)) {
        noteExcluded();
        continue;
      }
      if (std::optional<std::string> notice = unsendableNotice(rel_path, entry.Name)) {
        WalkStep step;
        step.Step = WalkStep::Kind::Notice;
        step.Notice = std::move(*notice);
        return step;
      }
      if (entry.Is_dir) {
        level.Sub_dirs.push_back(std::move(rel_path));
        continue;
      }
      if (Uploadlist.contains(rel_path)) continue;
      WalkStep step;
      step.Step = WalkStep::Kind::File;
      step.Rel_path = std::move(rel_path);
      return step;
    }
    // A directory's own files come first, then each sub-directory's whole subtree in turn.
    if (level.Next_sub_dir < level.Sub_dirs.size()) {
      const std::string sub_dir = level.Sub_dirs[level.Next_sub_dir++];
      if (std::optional<request::Ending> failure = enterLevel(walk, sub_dir)) {
        return failedStep(std::move(*failure));
      }
      continue;
    }
    walk.Levels.pop_back();
  }
  return WalkStep{};
}

}  // namespace obxdb
