// The dry run: the list files read and never written, no DELETE, and the download's
// decisions taken from the HEAD answers alone.
#include "obxdb/dry_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "gtype/gtype.h"
#include "obxdb/exclude.h"
#include "obxdb/local_fs.h"
#include "obxdb/paths.h"
#include "obxdb/resume_names.h"
#include "obxdb/run_report.h"
#include "obxdb/state.h"

namespace obxdb {

namespace {

// The bytes a real run would still fetch: a temp file left by an earlier run is gone on with.
std::int64_t bytesToFetch(const std::string& local_path, std::int64_t size) {
  struct stat st {};
  if (::stat(downloadTempPath(local_path).c_str(), &st) != 0 || st.st_size > size) return size;
  return size - static_cast<std::int64_t>(st.st_size);
}

void dryRunEntry(const std::string& path) {
  if (isExcluded(path, false)) {
    noteExcluded();
    return;
  }
  const auto [local_path, server_path] = getFullPath(path);
  noteTurn(server_path);
  gtype::ObxFileInfo info;
  if (request::HeadFile(server_path, info) != 1 || info.Ftype == "folder") {
    gtype::Print("Warnning: download %s skip, The server file does not exist\n",
                 server_path.c_str());
    noteSkipped(server_path, "the server file does not exist");
    return;
  }
  gtype::LocalFileInfo local;
  if (gtype::GlobalUserInfo.CompareMtime && GetLoaclPathInfo(local_path, local) == 1 &&
      local.Mtime == info.Local_mtime) {
    if (!quietUnchanged()) {
      gtype::Print("download file %s skip, server file unchanged.\n", local_path.c_str());
    }
    noteUnchanged();
    return;
  }
  noteFetched(server_path, local_path, bytesToFetch(local_path, info.Size));
}

}  // namespace

int openListReadOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd;
}

int listSinkFor(int fd) {
  if (fd >= 0) ::close(fd);
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

request::ObxError deleteUnlessDryRun(const std::string& server_path) {
  if (isDryRun()) return request::ObxError{};
  return request::DeleteFile(server_path);
}

void dryRunDownload() {
  const auto count = static_cast<std::int64_t>(Downloadlist.size());
  while (Downloadlistoffset < count) {
    dryRunEntry(Downloadlist[static_cast<std::size_t>(Downloadlistoffset)]);
    ++Downloadlistoffset;
  }
}

}  // namespace obxdb
