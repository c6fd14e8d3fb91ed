// The delete command (with -r a depth-first walk) and the mkdir command.
#include "obxdb/remote.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "gtype/gtype.h"
#include "obxdb/listing.h"
#include "obxdb/paths.h"
#include "obxdb/pipeline.h"
#include "request/request.h"

namespace obxdb {

namespace {

// Reports one delete request; a failure ends the process, leaving the rest of a walk in place.
void reportDelete(const std::string& server_path, const request::ObxError& error) {
  if (error.Failed) {
    gtype::Print("Error: Delete %s error:%s\n", server_path.c_str(), error.Text.c_str());
    gtype::Exit(gtype::ExitFailure);
  }
  if (!gtype::GlobalUserInfo.NoPrintMsg) {
    gtype::Print("Delete %s success\n", server_path.c_str());
  }
}

void deleteServerPath(const std::string& server_path) {
  reportDelete(server_path, request::DeleteFile(server_path));
}

// The server path of a page entry that a recursive delete sends a delete request for.
std::optional<std::string> deletedFile(const std::string& path, const gtype::ObxListFileNode& node) {
  const std::string sub_path = joinRelative(path, node.Name);
  if (isReservedServerName(sub_path)) return std::nullopt;
  return getFullPath(sub_path).second;
}

// The delete requests of the page's files from entry `from` on go out ahead, but never
// past a folder: what follows one waits until the folder is gone.
void startDeletes(const std::string& path, const gtype::ObxlistInfo& page, std::size_t& from,
                  std::deque<Ahead<request::ObxError>>& deletes) {
  const auto depth = static_cast<std::size_t>(pipelineDepth());
  while (deletes.size() < depth && from < page.Files.size()) {
    const gtype::ObxListFileNode& node = page.Files[from];
    if (!isUnusableName(node.Name)) {
      if (node.Type == "folder") return;
      if (std::optional<std::string> server_path = deletedFile(path, node)) {
        deletes.push_back(startAhead<request::ObxError>(
            [server_path = *server_path] { return request::DeleteFile(server_path); }));
      }
    }
    ++from;
  }
}

void deletePageEntries(const std::string& path, const gtype::ObxlistInfo& page) {
  std::deque<Ahead<request::ObxError>> deletes;
  std::size_t asked = 0;
  for (std::size_t i = 0; i < page.Files.size(); ++i) {
    const gtype::ObxListFileNode& node = page.Files[i];
    // ".", ".." and names holding "/" would lead outside the folder being deleted.
    if (isUnusableName(node.Name)) continue;
    if (node.Type == "folder") {
      recursiveDeleteDir(joinRelative(path, node.Name));
      continue;
    }
    const std::optional<std::string> server_path = deletedFile(path, node);
    if (!server_path) continue;
    if (asked < i) asked = i;
    startDeletes(path, page, asked, deletes);
    request::ObxError error = deletes.front().take();
    deletes.pop_front();
    reportDelete(*server_path, error);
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
  std::string iter;
  while (iter != gtype::ListEndIter) {
    gtype::ObxlistInfo page;
    if (request::ListDir(server_path, iter, page) == 0) {
      gtype::Print("Error: list obx service %s not exsit.\n", path.c_str());
      gtype::Exit(gtype::ExitFailure);
    }
    // The next page is asked for only after this one's entries are gone, with the
    // iterator the service gave for it.
    deletePageEntries(path, page);
    if (!iterLeadsOn(iter, page.Iter)) failStalledListing(server_path, page.Iter);
    iter = std::move(page.Iter);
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
