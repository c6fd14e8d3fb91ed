// The delete command (with -r a depth-first walk) and the mkdir command.
#include "obxdb/remote.h"

#include <string>
#include <utility>

#include "gtype/gtype.h"
#include "obxdb/ahead_window.h"
#include "obxdb/dry_run.h"
#include "obxdb/paths.h"
#include "obxdb/run_report.h"
#include "obxdb/server_tree.h"
#include "obxdb/server_walk.h"
#include "request/request.h"

namespace obxdb {

namespace {

// Reports one delete request's outcome; a failure ends the process, leaving the rest of a
// walk in place.
void reportDeleteOrExit(const std::string& server_path, const request::ObxError& error) {
  if (error.Failed) {
    noteTurn(server_path);
    gtype::PrintAndExit(gtype::ExitFailure, "Error: Delete %s error:%s\n", server_path.c_str(),
                        error.Text.c_str());
  }
  if (!isDryRun() && !gtype::GlobalUserInfo.NoPrintMsg) {
    gtype::Print("Delete %s success\n", server_path.c_str());
  }
  noteDeleted(server_path);
}

void deleteServerPathOrExit(const std::string& server_path) {
  reportDeleteOrExit(server_path, deleteUnlessDryRun(server_path));
}

// The deletes of one folder's files sent ahead, reported in listing order.
// Each delete carries the server path it reports.
using DeleteQueue = AheadWindow<request::ObxError, std::string>;

void reportFirstOrExit(DeleteQueue& queue) {
  auto [error, server_path] = queue.takeWithContext();
  reportDeleteOrExit(server_path, error);
}

// Nothing more is started: the walk asks for the next page only after these are answered.
void reportAllOrExit(DeleteQueue& queue) {
  runInOrder(queue, [] {}, [](const request::ObxError& error, const std::string& server_path) {
    reportDeleteOrExit(server_path, error);
  });
}

// The steps of delete -r: the deletes of a page's files go out ahead and are reported in
// listing order; the next page is asked for only after this one's entries are gone, and a
// folder goes once its whole content has.
class DeleteTreeSteps : public ServerTreeSteps {
 public:
  bool uses(const std::string&, const gtype::ObxListFileNode& node) override {
    return !isUnusableName(node.Name);
  }
  bool step(const std::string& path, const gtype::ObxListFileNode& node) override {
    // ".", ".." and names holding "/" would lead outside the folder being deleted.
    if (isUnusableName(node.Name)) return false;
    if (node.Type == "folder") {
      // The sub-folder's lines come after those of the files listed before it.
      reportAllOrExit(queue_);
      return true;
    }
    const std::string sub_path = joinRelative(path, node.Name);
    if (isReservedServerName(sub_path)) return false;
    if (!queue_.hasRoom()) reportFirstOrExit(queue_);
    const std::string server_path = getFullPath(sub_path).second;
    if (isDryRun()) {
      queue_.startReady(request::ObxError{}, server_path);
    } else {
      queue_.start([server_path] { return request::DeleteFile(server_path); }, 0, server_path);
    }
    return false;
  }
  void pageDone() override { reportAllOrExit(queue_); }
  void leave(const std::string& path, bool found) override {
    if (!found) {
      gtype::PrintAndExit(gtype::ExitFailure, "Error: list obx service %s not exsit.\n",
                          path.c_str());
    }
    deleteServerPathOrExit(getFullPath(path).second);
  }

 private:
  DeleteQueue queue_;
};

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
  DeleteTreeSteps steps;
  walkServerTreeOrExit(path, "", WalkKeeps::Nothing, steps);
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
  if (isDryRun()) {
    gtype::Print("would make server directory %s\n", server_path.c_str());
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
