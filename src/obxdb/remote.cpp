// The delete command (with -r a depth-first walk) and the mkdir command.
#include "obxdb/remote.h"

#include <string>
#include <utility>

#include "gtype/gtype.h"
#include "obxdb/paths.h"
#include "obxdb/server_walk.h"
#include "request/request.h"

namespace obxdb {

namespace {

// One delete request; a failure ends the process, leaving the rest of a walk in place.
void deleteServerPathOrExit(const std::string& server_path) {
  request::ObxError error = request::DeleteFile(server_path);
  if (error.Failed) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: Delete %s error:%s\n", server_path.c_str(),
                        error.Text.c_str());
  }
  if (!gtype::GlobalUserInfo.NoPrintMsg) {
    gtype::Print("Delete %s success\n", server_path.c_str());
  }
}

void deleteEntryOrExit(const std::string& path, const gtype::ObxListFileNode& node) {
  // ".", ".." and names holding "/" would lead outside the folder being deleted.
  if (isUnusableName(node.Name)) return;
  const std::string sub_path = joinRelative(path, node.Name);
  if (node.Type == "folder") {
    recursiveDeleteDir(sub_path);
    return;
  }
  if (isReservedServerName(sub_path)) return;
  deleteServerPathOrExit(getFullPath(sub_path).second);
}

}  // namespace

void DeletePath() {
  const std::string server_path = getFullPath("").second;
  gtype::ObxFileInfo info;
  if (request::HeadFile(server_path, info) == 0) {
    if (!gtype::GlobalUserInfo.NoPrintMsg) {
      gtype::Print("Delete %s success\n", server_path.c_str());
    }
    return;
  }
  if (info.Ftype == "folder" && gtype::GlobalUserInfo.Recursive) {
    recursiveDeleteDir("");
    return;
  }
  // Whether a folder that still holds entries may go without -r is the service's call.
  deleteServerPathOrExit(server_path);
}

void recursiveDeleteDir(const std::string& path) {
  const std::string server_path = getFullPath(path).second;
  // The next page is asked for only after this one's entries are gone.
  auto delete_entry = [&path](const gtype::ObxListFileNode& node) {
    deleteEntryOrExit(path, node);
  };
  auto uses = [](const gtype::ObxListFileNode& node) { return !isUnusableName(node.Name); };
  if (!walkServerDirOrExit(server_path, "", delete_entry, WalkKeeps::Nothing, uses)) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: list obx service %s not exsit.\n",
                        path.c_str());
  }
  deleteServerPathOrExit(server_path);
}

void MkdirPath() {
  const std::string server_path = getFullPath("").second;
  gtype::ObxFileInfo info;
  if (request::HeadFile(server_path, info) == 1) {
    if (info.Ftype != "folder") {
      // Unlike its siblings this message has no line feed; scripts may match it as it is.
      gtype::PrintAndExit(gtype::ExitFailure, "Error: %s is exist", server_path.c_str());
    }
    if (!gtype::GlobalUserInfo.NoPrintMsg) {
      gtype::Print("mkdir %s success\n", server_path.c_str());
    }
    return;
  }
  request::ObxError error = request::MkdirFile(server_path);
  if (error.Failed) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: mkdir %s error:%s\n", server_path.c_str(),
                        error.Text.c_str());
  }
  if (!gtype::GlobalUserInfo.NoPrintMsg) {
    gtype::Print("mkdir %s success\n", server_path.c_str());
  }
}

}  // namespace obxdb
