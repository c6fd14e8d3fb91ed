// The sync_mtime command: one HEAD per local file, then the file's time set from the answer.
#include "obxdb/mtime_sync.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gtype/gtype.h"
#include "obxdb/ahead_window.h"
#include "obxdb/local_fs.h"
#include "obxdb/names.h"
#include "obxdb/paths.h"
#include "obxdb/state.h"
#include "request/request.h"

namespace obxdb {

namespace {

// The single-file failures are reported through the exit status alone, so scripts can
// tell them apart from tree runs.
constexpr int SingleFileFailure = 255;

// The entry's own modification time (a link's, not its target's), as the directory
// listing reports it; false when the entry vanished since the listing.
bool entryMtime(const std::string& local_path, std::int64_t& mtime) {
  struct stat st {};
  if (::lstat(local_path.c_str(), &st) != 0) {
    return false;
  }
  mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return true;
}

// One entry of a directory's files, in name order: a file to sync, or the notice of a name
// skipped among them.
struct FileStep {
  std::string Sub_path;
  std::string Notice;
};

// Starts the HEAD of a file's server path in the window; a notice takes its place there.
void startStep(AheadWindow<request::HeadAnswer, FileStep>& heads, const FileStep& file) {
  if (!file.Notice.empty()) {
    heads.startReady(request::HeadAnswer{}, file);
    return;
  }
  const std::string server_path = getFullPath(file.Sub_path).second;
  heads.start([server_path] { return request::headFileAnswer(server_path); }, 0, file);
}

void syncTreeFile(const std::string& sub_path, const request::HeadAnswer& head) {
  const gtype::UserInfo& user = gtype::GlobalUserInfo;
  ++tcount;
  const std::string local_path = getFullPath(sub_path).first;
  gtype::ObxFileInfo info;
  if (request::takeHeadAnswer(head, info) == 0) {
    gtype::Print("Error: change %s mtime error:not found server file\n", local_path.c_str());
    gtype::MarkError();
    return;
  }
  if (info.Local_mtime == 0) {
    return;
  }
  std::int64_t local_mtime = 0;
  if (entryMtime(local_path, local_mtime) && local_mtime == info.Local_mtime) {
    ++scount;
    return;
  }
  const std::string error_text = setLocalMtime(local_path, info.Local_mtime);
  if (!error_text.empty()) {
    gtype::Print("Error: change %s mtime error:%s\n", local_path.c_str(), error_text.c_str());
    gtype::MarkError();
    return;
  }
  if (!user.NoPrintMsg) {
    gtype::Print("change %s mtime %lld\n", local_path.c_str(),
                 static_cast<long long>(info.Local_mtime));
  }
  ++scount;
}

// Sets the times of the directory at relative path `path`'s files, in name order, and
// gives the names of its sub-directories, in name order too.
std::vector<std::string> syncDirFiles(const std::string& path) {
  const std::vector<DirEntry> entries = readWalkDirOrExit(path);
  // A directory's files come before any of its sub-directories, as in the upload walk.
  std::vector<std::string> sub_dirs;
  // The directory's files, and the notices of names skipped among them, in name order.
  std::vector<FileStep> files;
  for (const DirEntry& entry : entries) {
    if (isReservedLocalName(entry.Name)) {
      continue;
    }
    const std::string sub_path = joinRelative(path, entry.Name);
    // The service cannot hold such a name (uploads skip it), so there is nothing to ask.
    if (!isValidUtf8(entry.Name)) {
      files.push_back({"", "Warnning: change " + printableName(getFullPath(sub_path).first) +
                               " mtime skip, the name is not valid UTF-8\n"});
      continue;
    }
    if (entry.Is_dir) {
      sub_dirs.push_back(entry.Name);
      continue;
    }
    files.push_back({sub_path, ""});
  }
  // The HEADs of the next files go out ahead; each file's time and lines come in order.
  AheadWindow<request::HeadAnswer, FileStep> heads;
  std::size_t asked = 0;
  runInOrder(
      heads,
      [&] {
        for (; heads.hasRoom() && asked < files.size(); ++asked) startStep(heads, files[asked]);
      },
      [](request::HeadAnswer head, FileStep file) {
        if (!file.Notice.empty()) {
          gtype::PrintBytes(file.Notice);
        } else {
          syncTreeFile(file.Sub_path, head);
        }
      });
  return sub_dirs;
}

}  // namespace

void SyncMtime(const std::string& path) {
  const gtype::UserInfo& user = gtype::GlobalUserInfo;
  if (!user.Local_path_is_dir) {
    syncFileMtile(path);
    return;
  }
  // Each sub-directory's whole subtree in turn, on a stack of its own rather than the call
  // stack: a tree as deep as a local path can be overflowed the latter under ASan.
  struct Level {
    std::vector<std::string> Sub_dirs;
    std::size_t Next = 0;
    std::size_t Parent_size = 0;  // where this level's name starts in walk_path
  };
  std::string walk_path = path;
  std::vector<Level> levels;
  levels.push_back(Level{syncDirFiles(walk_path), 0, 0});
  while (!levels.empty()) {
    Level& top = levels.back();
    if (top.Next == top.Sub_dirs.size()) {
      walk_path.resize(top.Parent_size);
      levels.pop_back();
      continue;
    }
    const std::size_t parent_size = walk_path.size();
    walk_path = joinRelative(walk_path, top.Sub_dirs[top.Next++]);
    std::vector<std::string> sub_dirs = syncDirFiles(walk_path);
    levels.push_back(Level{std::move(sub_dirs), 0, parent_size});
  }
  if (path.empty()) {
    gtype::Print("change files mtime progress: %lld/%lld\n", static_cast<long long>(scount),
                 static_cast<long long>(tcount));
  }
}

void syncFileMtile(const std::string& path) {
  const auto [local_path, server_path] = getFullPath(path);
  gtype::ObxFileInfo info;
  if (request::HeadFile(server_path, info) == 0) {
    gtype::PrintAndExit(SingleFileFailure, "Error: not found server file %s", server_path.c_str());
  }
  if (info.Local_mtime == 0) {
    return;
  }
  // Set even when equal: the single-file run reports the time it holds now.
  const std::string error_text = setLocalMtime(local_path, info.Local_mtime);
  if (!error_text.empty()) {
    gtype::PrintAndExit(SingleFileFailure, "Error: change %s mtime error:%s", local_path.c_str(),
                        error_text.c_str());
  }
  if (!gtype::GlobalUserInfo.NoPrintMsg) {
    gtype::Print("change %s mtime %lld", local_path.c_str(),
                 static_cast<long long>(info.Local_mtime));
  }
}

}  // namespace obxdb
