// The server walk of a download: fills Downloadlist and makes the local directories.
#include "obxdb/download_walk.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "gtype/gtype.h"
#include "obxdb/download_list.h"
#include "obxdb/local_fs.h"
#include "obxdb/paths.h"
#include "obxdb/server_walk.h"
#include "obxdb/state.h"

namespace obxdb {

namespace {

// The list file keeps one entry per line without escaping, so a line feed inside a name
// would come back as two entries; a NUL byte would cut the local path short.
bool isStorableName(std::string_view name) {
  return name.find('\n') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Line feeds and NUL bytes shown as \n and \0, so the warning stays on one line.
std::string printableName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// One entry of the folder of relative path path: a file goes into Downloadlist, a folder
// gets its local directory and is walked in turn.
void listEntryOrExit(const std::string& path, const gtype::ObxListFileNode& node) {
  if (isUnusableName(node.Name)) return;
  std::string sub_path = joinRelative(path, node.Name);
  if (!isStorableName(node.Name)) {
    gtype::Print("Warnning: download %s skip, the name cannot be stored in the download list\n",
                 printableName(sub_path).c_str());
    return;
  }
  if (node.Type == "folder") {
    tryMkdir(sub_path);
    listObxDir(sub_path, "");
    return;
  }
  if (isReservedServerName(sub_path)) return;
  Downloadlist.push_back(std::move(sub_path));
}

}  // namespace

void listObxDir(const std::string& path, const std::string& iter) {
  const std::string server_path = getFullPath(path).second;
  auto list_entry = [&path](const gtype::ObxListFileNode& node) { listEntryOrExit(path, node); };
  if (!walkServerDirOrExit(server_path, iter, list_entry)) {
    gtype::Print("Waring: list obx service %s not exsit.\n", path.c_str());
  }
}

void tryMkdir(const std::string& path) {
  std::string local_path = getFullPath(path).first;
  gtype::LocalFileInfo info;
  if (GetLoaclPathInfo(local_path, info) == 1) {
    if (info.Isdir) return;
    gtype::Print("mkdir local dir %s error:type is file\n", local_path.c_str());
    RemoveDownloadCacheFile();
    gtype::Exit(gtype::ExitFailure);
  }
  if (::mkdir(local_path.c_str(), 0755) != 0) {
    gtype::Print("mkdir local dir %s error:%s\n", local_path.c_str(), errnoText(errno).c_str());
    RemoveDownloadCacheFile();
    gtype::Exit(gtype::ExitFailure);
  }
  // The walk and the download write into the directory next: a umask that takes the
  // owner's write or search bit would make every later step fail.
  struct stat st {};
  if (::stat(local_path.c_str(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) {
    ::chmod(local_path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  }
}

}  // namespace obxdb
