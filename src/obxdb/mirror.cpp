// Mirror cleanup of switch -d: server entries without a local counterpart before an upload,
// local entries outside the download list before a download.
#include "obxdb/mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gtype/gtype.h"
#include "gtype/unique_fd.h"
#include "obxdb/local_fs.h"
#include "obxdb/names.h"
#include "obxdb/paths.h"
#include "obxdb/server_tree.h"
#include "obxdb/server_walk.h"
#include "obxdb/state.h"
#include "request/request.h"

namespace obxdb {

namespace {

// Deletes the server entry of sub_path when its local counterpart is gone; what is "file"
// or "directory" in the messages.
void deleteServerExtraneousOrExit(const std::string& sub_path, const char* what) {
  const auto [local_path, server_path] = getFullPath(sub_path);
  gtype::LocalFileInfo local_info;
  if (GetLoaclPathInfo(local_path, local_info) == 1) {
    return;
  }
  const request::ObxError err = request::DeleteFile(server_path);
  if (err.Failed) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: delete server extraneous %s %s error:%s\n",
                        what, server_path.c_str(), err.Text.c_str());
  }
  if (!gtype::GlobalUserInfo.NoPrintMsg) {
    gtype::Print("delete server extraneous %s %s\n", what, server_path.c_str());
  }
}

// Opens a directory below the local root for the walk. O_NOFOLLOW keeps a directory that
// was swapped for a symbolic link after it was listed from leading the walk outside the
// tree; every later step works relative to this descriptor, never through the path again.
gtype::UniqueFd openLocalDir(int parent_fd, const std::string& name_or_path, bool follow_link) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!follow_link) flags |= O_NOFOLLOW;
  return gtype::UniqueFd(::openat(parent_fd, name_or_path.c_str(), flags));
}

[[noreturn]] void openLocalDirErrorAndExit(const std::string& local_path, int error_number) {
  gtype::PrintAndExit(gtype::ExitFailure, "Error: open local dir %s error:%s\n", local_path.c_str(),
                      errnoText(error_number).c_str());
}

void deleteLocalFile(int dir_fd, const std::string& name, const std::string& sub_path) {
  const std::string local_path = getFullPath(sub_path).first;
  // unlinkat removes a symbolic link itself, never its target.
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    gtype::Print("Error: delete local extraneous file %s error:%s\n", local_path.c_str(),
                 errnoText(errno).c_str());
    gtype::MarkError();
  }
  if (!gtype::GlobalUserInfo.NoPrintMsg) {
    gtype::Print("delete local extraneous file %s\n", local_path.c_str());
  }
}

// Removes the directory name inside parent_fd when its server folder is gone; only an empty
// directory goes, so one still holding a reserved file stays with an error line.
void removeLocalDirIfGone(int parent_fd, const std::string& name, const std::string& sub_path) {
  const auto [local_path, server_path] = getFullPath(sub_path);
  gtype::ObxFileInfo server_info;
  if (request::HeadFile(server_path, server_info) == 1) {
    return;
  }
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    gtype::Print("Error: delete local extraneous directory %s error:%s\n", local_path.c_str(),
                 errnoText(errno).c_str());
    gtype::MarkError();
  }
  if (!gtype::GlobalUserInfo.NoPrintMsg) {
    gtype::Print("delete local extraneous directory %s\n", local_path.c_str());
  }
}

// True (after a notice) when the entry's name is one the service could not have listed
// back as it is, or that the download list cannot hold: its absence from the list says
// nothing, so it is kept, and a directory is kept whole.
bool keepUnlisted(const DirEntry& entry, const std::string& sub_path) {
  const char* reason = nullptr;
  switch (localNameProblem(entry.Name)) {
    case NameProblem::None: return false;
    case NameProblem::NotUtf8: reason = "the name is not valid UTF-8"; break;
    case NameProblem::LineFeed: reason = "the name cannot be stored in the download list"; break;
  }
  gtype::Print("Warnning: delete local extraneous %s %s skip, %s\n",
               entry.Is_dir ? "directory" : "file",
               printableName(getFullPath(sub_path).first).c_str(), reason);
  return true;
}

// One directory of the local cleanup on the walk's stack: its descriptor, its entries and
// where its name starts in the walk's path.
struct LocalLevel {
  gtype::UniqueFd Fd;
  std::vector<DirEntry> Entries;
  std::size_t Next = 0;
  std::size_t Parent_size = 0;
};

LocalLevel readLocalLevelOrExit(gtype::UniqueFd fd, const std::string& path,
                                std::size_t parent_size) {
  LocalLevel level;
  level.Fd = std::move(fd);
  level.Parent_size = parent_size;
  int error_number = 0;
  if (!readDirAt(level.Fd.get(), level.Entries, error_number)) {
    openLocalDirErrorAndExit(getFullPath(path).first, error_number);
  }
  return level;
}

// One entry of the directory on top of the stack: a file outside the list goes; a
// directory is walked next (its level pushed) and removed once that walk is over.
void cleanLocalEntryOrExit(std::vector<LocalLevel>& levels, std::string& walk_path,
                           const std::unordered_set<std::string>& wanted) {
  LocalLevel& top = levels.back();
  const DirEntry& entry = top.Entries[top.Next++];
  if (isReservedLocalName(entry.Name)) return;
  std::string sub_path = joinRelative(walk_path, entry.Name);
  if (keepUnlisted(entry, sub_path)) return;
  if (!entry.Is_dir) {
    // The download walk leaves the service's own top-level names out of the list, so
    // their absence says nothing; deleting them would lose a file the server may hold.
    if (wanted.count(sub_path) == 0 && !isReservedServerName(sub_path)) {
      deleteLocalFile(top.Fd.get(), entry.Name, sub_path);
    }
    return;
  }
  // Descriptors, not paths, lead the walk down, so a tree deeper than a path can be would
  // be walked as far as the descriptors go.
  if (levels.size() > static_cast<std::size_t>(listingMaxDepth())) {
    gtype::PrintAndExit(gtype::ExitFailure,
                        "Error: open local dir %s error:the tree goes on past %d levels\n",
                        getFullPath(sub_path).first.c_str(), listingMaxDepth());
  }
  gtype::UniqueFd sub_fd = openLocalDir(top.Fd.get(), entry.Name, false);
  if (sub_fd.get() < 0) openLocalDirErrorAndExit(getFullPath(sub_path).first, errno);
  const std::size_t parent_size = walk_path.size();
  walk_path = std::move(sub_path);
  levels.push_back(readLocalLevelOrExit(std::move(sub_fd), walk_path, parent_size));
}

// The local tree below dir_fd (relative path path) depth first, its directories on a
// stack of its own rather than the call stack.
void cleanLocalTreeOrExit(gtype::UniqueFd dir_fd, const std::string& path,
                          const std::unordered_set<std::string>& wanted) {
  std::string walk_path = path;
  std::vector<LocalLevel> levels;
  levels.push_back(readLocalLevelOrExit(std::move(dir_fd), walk_path, 0));
  for (;;) {
    if (levels.back().Next < levels.back().Entries.size()) {
      cleanLocalEntryOrExit(levels, walk_path, wanted);
      continue;
    }
    const std::size_t parent_size = levels.back().Parent_size;
    levels.pop_back();
    if (levels.empty()) return;
    const LocalLevel& parent = levels.back();
    removeLocalDirIfGone(parent.Fd.get(), parent.Entries[parent.Next - 1].Name, walk_path);
    walk_path.resize(parent_size);
  }
}

// The steps of the server walk of -d before an upload: a server entry whose local
// counterpart is gone goes, a folder once its content has been seen to.
class ServerMirrorSteps : public ServerTreeSteps {
 public:
  bool uses(const std::string&, const gtype::ObxListFileNode& node) override {
    return !isUnusableName(node.Name);
  }
  bool step(const std::string& path, const gtype::ObxListFileNode& node) override {
    // ".", ".." and names holding "/" would lead outside the server path.
    if (isUnusableName(node.Name)) return false;
    if (node.Type == "folder") return true;
    const std::string sub_path = joinRelative(path, node.Name);
    if (isReservedServerName(sub_path)) return false;
    deleteServerExtraneousOrExit(sub_path, "file");
    return false;
  }
  void leave(const std::string& path, bool found) override {
    if (!found) {
      gtype::PrintAndExit(gtype::ExitFailure, "Error: list obx service %s not exsit.\n",
                          path.c_str());
    }
    // The server root is never deleted, even if the local root vanished meanwhile.
    if (!path.empty()) deleteServerExtraneousOrExit(path, "directory");
  }
};

}  // namespace

void DeleteServerExtraneousFiles(const std::string& path) {
  if (!gtype::GlobalUserInfo.DeleteExtraneousFiles) {
    return;
  }
  ServerMirrorSteps steps;
  walkServerTreeOrExit(path, "", WalkKeeps::Nothing, steps);
}

void DeleteLocalExtraneousFiles(const std::string& path) {
  if (!gtype::GlobalUserInfo.DeleteExtraneousFiles) {
    return;
  }
  // Built once: the walk looks up every local file, and the list can be long.
  std::unordered_set<std::string> wanted;
  for (std::size_t i = 0; i < Downloadlist.size(); ++i) wanted.insert(Downloadlist[i]);
  const std::string local_path = getFullPath(path).first;
  // The root is the directory the user named and may itself be a link; below it nothing is
  // followed.
  gtype::UniqueFd dir_fd = openLocalDir(AT_FDCWD, local_path, path.empty());
  if (dir_fd.get() < 0) {
    openLocalDirErrorAndExit(local_path, errno);
  }
  cleanLocalTreeOrExit(std::move(dir_fd), path, wanted);
  // The local root is never removed, even if its server folder vanished meanwhile.
  if (!path.empty()) {
    removeLocalDirIfGone(AT_FDCWD, local_path, path);
  }
}

}  // namespace obxdb
