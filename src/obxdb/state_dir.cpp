// The folder of an upload's resume files outside the source.
#include "obxdb/state_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "gtype/gtype.h"
#include "obxdb/block_upload.h"
#include "obxdb/local_fs.h"
#include "obxdb/resume_names.h"
#include "obxdb/run_report.h"
#include "request/digest.h"
#include "request/request.h"

namespace obxdb {

namespace {

// Set on the main thread before any request or worker, read-only after.
std::string state_folder;

// mkdir that takes an existing directory as made.
bool makeFolder(const std::string& path, std::string& error_text) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  struct stat st {};
  if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  error_text = errnoText(errno == EEXIST ? ENOTDIR : errno);
  return false;
}

// The folder the resume files go to without OBXTOOL_STATE_DIR, when it needs to be
// writable at all: a small single file keeps none.
std::string folderWrittenUnset() {
  const gtype::UserInfo& info = gtype::GlobalUserInfo;
  if (info.Local_path_is_dir) return info.Local_path;
  struct stat st {};
  if (::stat(info.Local_path.c_str(), &st) != 0 || st.st_size <= BigFileThreshold) return "";
  const std::size_t slash = info.Local_path.rfind('/');
  return slash == 0 ? "/" : info.Local_path.substr(0, slash);
}

void checkSourceWritableOrExit() {
  const std::string folder = folderWrittenUnset();
  if (folder.empty() || ::access(folder.c_str(), W_OK) == 0) return;
  gtype::PrintAndExit(gtype::ExitFailure,
                      "Error: the resume files of this upload cannot be written to %s (%s): set "
                      "OBXTOOL_STATE_DIR to a writable folder to keep them there\n",
                      folder.c_str(), errnoText(errno).c_str());
}

std::string absoluteOf(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return path;
  std::string absolute = std::string(cwd) + "/" + path;
  std::free(cwd);
  return absolute;
}

}  // namespace

std::string uploadStateKey(const std::string& local_root, const std::string& bucket,
                           const std::string& cluster, const std::string& host,
                           const std::string& server_path) {
  std::string identity;
  for (const std::string* part : {&local_root, &bucket, &cluster, &host, &server_path}) {
    identity += *part;
    identity += '\0';
  }
  return "upload-" + request::sha256Hex(identity);
}

void PrepareUploadStateOrExit() {
  const char* from_env = std::getenv("OBXTOOL_STATE_DIR");
  if (from_env == nullptr || from_env[0] == '\0') {
    // A dry run writes nothing, so a read-only source can still be asked what it would send.
    if (!isDryRun()) checkSourceWritableOrExit();
    return;
  }
  const gtype::UserInfo& info = gtype::GlobalUserInfo;
  const std::string root = absoluteOf(from_env);
  const std::string folder = root + "/" +
                             uploadStateKey(absoluteOf(info.Local_path), info.User, info.Cluster,
                                            request::serviceHost(), info.Server_path);
  std::string error_text;
  if (!makeFolder(root, error_text) || !makeFolder(folder, error_text)) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: OBXTOOL_STATE_DIR %s cannot be used: %s\n",
                        root.c_str(), error_text.c_str());
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: OBXTOOL_STATE_DIR %s cannot be used: %s\n",
                        root.c_str(), errnoText(errno).c_str());
  }
  state_folder = folder;
}

const std::string& uploadStateFolder() { return state_folder; }

}  // namespace obxdb
