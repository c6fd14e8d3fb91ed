// The delete command (with -r a depth-first walk) and the mkdir command.
#include "obxdb/remote.h"

#include <string>
#include <utility>

#include "gtype/gtype.h"
#include "obxdb/listing_guard.h"
#include "obxdb/paths.h"
#include "request/request.h"

namespace obxdb {

namespace {

// One delete request; a failure ends the process, leaving the rest of a walk in place.
void deleteServerPath(const std::string& server_path) {
  request::ObxError error = request::DeleteFile(server_path);
  if (error.Failed) {
    gtype::Print("Error: Delete %s error:%s\n", server_path.c_str(), error.Text.c_str());
    gtype::Exit(gtype::ExitFailure);
  }
  if (!gtype::GlobalUserInfo.NoPrintMsg) {
    gtype::Print("Delete %s success\n", server_path.c_str());
  }
}

void deletePageEntries(const std::string& path, const gtype::ObxlistInfo& page) {
  for (const gtype::ObxListFileNode& node : page.Files) {
    // ".", ".." and names holding "/" would lead outside the folder being deleted.
    if (isUnusableName(node.Name)) continue;
    const std::string sub_path = joinRelative(path, node.Name);
    if (node.Type == "folder") {
      recursiveDeleteDir(sub_path);
      continue;
    }
    if (isReservedServerName(sub_path)) continue;
    deleteServerPath(getFullPath(sub_path).second);
  }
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
  deleteServerPath(server_path);
}

void recursiveDeleteDir(const std::string& path) {
  const std::string server_path = getFullPath(path).second;
  ListingGuard guard{server_path, false, "", {}, {}, {}};
  while (true) {
    gtype::ObxlistInfo page;
    if (request::ListDir(server_path, guard.Sent, page) == 0) {
      gtype::Print("Error: list obx service %s not exsit.\n", path.c_str());
      gtype::Exit(gtype::ExitFailure);
    }
    checkListingPage(guard, page);
    // The next page is asked for only after this one's entries are gone, with the
    // iterator the service gave for it.
    deletePageEntries(path, page);
    if (!nextListingPage(guard, page.Iter)) break;
  }
  deleteServerPath(server_path);
}

void MkdirPath() {
  const std::string server_path = getFullPath("").second;
  gtype::ObxFileInfo info;
  if (request::HeadFile(server_path, info) == 1) {
    if (info.Ftype != "folder") {
      // Unlike its siblings this message has no line feed; scripts may match it as it is.
      gtype::Print("Error: %s is exist", server_path.c_str());
      gtype::Exit(gtype::ExitFailure);
    }
    if (!gtype::GlobalUserInfo.NoPrintMsg) {
      gtype::Print("mkdir %s success\n", server_path.c_str());
    }
    return;
  }
  request::ObxError error = request::MkdirFile(server_path);
  if (error.Failed) {
    gtype::Print("Error: mkdir %s error:%s\n", server_path.c_str(), error.Text.c_str());
    gtype::Exit(gtype::ExitFailure);
  }
  if (!gtype::GlobalUserInfo.NoPrintMsg) {
    gtype::Print("mkdir %s success\n", server_path.c_str());
  }
}

}  // namespace obxdb
