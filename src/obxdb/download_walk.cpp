// The server walk of a download: lists the files to fetch and makes the local directories.
#include "obxdb/download_walk.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>
#include <utility>

#include "gtype/gtype.h"
#include "obxdb/download_list.h"
#include "obxdb/local_dirs.h"
#include "obxdb/local_fs.h"
#include "obxdb/names.h"
#include "obxdb/paths.h"
#include "obxdb/server_tree.h"
#include "obxdb/server_walk.h"
#include "obxdb/state.h"

namespace obxdb {

namespace {

// The list file keeps one entry per line without escaping, so a line feed inside a name
// would come back as two entries; a NUL byte would cut the local path short.
bool isStorableName(std::string_view name) {
  return name.find('\n') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Length of ".tem.kovadat", which the temp file of every download adds to the name.
constexpr std::size_t TempSuffixBytes = 12;

// The longest name the local file system takes in the root; a file also needs room for
// its temp file's suffix.
std::size_t localNameMax() {
  long max = ::pathconf(gtype::GlobalUserInfo.Local_path.c_str(), _PC_NAME_MAX);
  return max > 0 ? static_cast<std::size_t>(max) : NAME_MAX;
}

// Why the download leaves an entry of a listing out, if it does.
enum class Left { Not, Unusable, Unstorable, TooLong, Reserved };

Left leftOut(const std::string& path, const gtype::ObxListFileNode& node, std::size_t name_max) {
  if (isUnusableName(node.Name)) return Left::Unusable;
  if (!isStorableName(node.Name)) return Left::Unstorable;
  // Such a name would stop every run at the same entry, as a directory that cannot be
  // made or a temp file that cannot be opened.
  const std::size_t room = node.Type == "folder" || name_max < TempSuffixBytes
                               ? name_max
                               : name_max - TempSuffixBytes;
  if (node.Name.size() > room) return Left::TooLong;
  if (node.Type != "folder" && isReservedServerName(joinRelative(path, node.Name))) {
    return Left::Reserved;
  }
  return Left::Not;
}

// The steps of the download walk: a file goes into the download list, a folder gets its
// local directory and is walked in turn.
class ListSteps : public ServerTreeSteps {
 public:
  explicit ListSteps(std::size_t name_max) : name_max_(name_max) {}
  // The loop guards look only at what goes into the list: names the walk leaves out may
  // come more than once without the listing going round.
  bool uses(const std::string& path, const gtype::ObxListFileNode& node) override {
    return leftOut(path, node, name_max_) == Left::Not;
  }
  bool step(const std::string& path, const gtype::ObxListFileNode& node) override;
  void enter(const std::string& sub_path) override { tryMkdir(sub_path); }
  void leave(const std::string& path, bool found) override {
    if (!found) gtype::Print("Waring: list obx service %s not exsit.\n", path.c_str());
  }

 private:
  std::size_t name_max_;
};

bool ListSteps::step(const std::string& path, const gtype::ObxListFileNode& node) {
  switch (leftOut(path, node, name_max_)) {
    case Left::Unusable:
    case Left::Reserved:
      return false;
    case Left::Unstorable:
      gtype::Print("Warnning: download %s skip, the name cannot be stored in the download list\n",
                   printableName(joinRelative(path, node.Name)).c_str());
      return false;
    case Left::TooLong:
      gtype::Print("Warnning: download %s skip, the name is too long for the local file system\n",
                   printableName(joinRelative(path, node.Name)).c_str());
      return false;
    case Left::Not:
      break;
  }
  if (node.Type == "folder") return true;
  appendDownloadEntryOrExit(joinRelative(path, node.Name));
  noteListedSize(node.Size);
  return false;
}

}  // namespace

void listObxDir(const std::string& path, const std::string& iter) {
  // The list keeps every entry, so a name the folder served before is caught too.
  ListSteps steps(localNameMax());
  walkServerTreeOrExit(path, iter, WalkKeeps::Entries, steps);
}

void tryMkdir(const std::string& path) {
  // A mirror deletes links, and the download then makes the directories it needs; making
  // them now through a link would write outside the root.
  if (gtype::GlobalUserInfo.DeleteExtraneousFiles && isLinkOnTheWay(path)) return;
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
