// Process entry: the command line, then the engine entries of the one command, in order.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "gtype/descriptors.h"
#include "gtype/gtype.h"
#include "gtype/interrupt.h"
#include "main/cli.h"
#include "main/password.h"
#include "obxdb/download.h"
#include "obxdb/download_list.h"
#include "obxdb/listing.h"
#include "obxdb/mirror.h"
#include "obxdb/mtime_sync.h"
#include "obxdb/pipeline.h"
#include "obxdb/remote.h"
#include "obxdb/run_report.h"
#include "obxdb/upload.h"
#include "request/request.h"
#include "request/retry_settings.h"

namespace {

constexpr int MallocArenas = 8;           // see main()
constexpr rlim_t ClientDescriptors = 4096;  // see main()

// The same one-line warning as the engine's settings get, for the retry settings.
void warnInvalidRetrySettings() {
  for (const request::RetrySetting& s : request::retrySettings()) {
    const char* from_env = std::getenv(s.Name);
    if (from_env == nullptr) continue;
    if (auto line = obxdb::invalidSettingWarning(s.Name, from_env, s.Least, s.Most,
                                                 static_cast<int>(s.Used))) {
      gtype::PrintBytes(*line);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: a core file, a debugger or /proc/PID/cmdline would show the -p value from
  // the first instruction on, and the password is read from one of them in a moment.
  obxmain::KeepOutOfCoreFiles();
  const std::vector<std::string> args = obxmain::TakeArguments(argc, argv);
  // Lines go out in large writes when nobody watches a terminal (a listing of 100,000
  // entries would otherwise be 100,000 writes); the flush points keep the bytes in order.
  if (isatty(STDOUT_FILENO) == 0) std::setvbuf(stdout, nullptr, _IOFBF, 65536);
  // Range reads and upload bodies are buffers of up to a few MiB, one after the other: kept
  // in the heap once freed, the next one reuses their pages instead of faulting in fresh
  // ones from the system each time (the cost grows with the requests kept in flight).
  // A buffer goes back to the arena of the worker that filled it, and that worker's next
  // buffer reuses it. A few arenas, not one: with a single arena every worker and the main
  // thread queued on its lock, for each of the small allocations of every request (300
  // small files down over loopback took 41 ms against 33 ms with 8 arenas), while the peak
  // RSS of a 64 MiB file or a mixed tree rose by 1 to 4 MB.
  mallopt(M_ARENA_MAX, MallocArenas);
  mallopt(M_MMAP_THRESHOLD, 16 * 1048576);
  mallopt(M_TRIM_THRESHOLD, 64 * 1048576);
  // Each worker's libcurl handle holds a few descriptors while it lives (its connection and
  // the wake-up pair of its transfer loop), so a command with a few hundred workers holds
  // around a thousand: at the usual soft limit of 1024 the last connections would fail.
  gtype::PrepareDescriptors(ClientDescriptors);
  // Before any thread exists: libcurl's global set-up is not thread-safe.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  obxmain::UserInit(args);
  obxdb::WarnInvalidSettings();
  warnInvalidRetrySettings();
  obxdb::StartRunReport();
  gtype::DirectorySeparator.assign(1, '/');

  const std::string& active = gtype::GlobalUserInfo.Active;
  if (active == "upload") {
    gtype::CatchInterrupts("Interrupted: running the same command again resumes this upload.\n");
    obxdb::LoadUploadList();
    obxdb::DeleteServerExtraneousFiles("");
    obxdb::UploadPath("");
    obxdb::RemoveUploadList();
  } else if (active == "download") {
    gtype::CatchInterrupts("Interrupted: running the same command again resumes this download.\n");
    obxdb::TryLoadDownloadCache();
    obxdb::DeleteLocalExtraneousFiles("");
    obxdb::DownloadPath("");
    obxdb::RemoveDownloadCacheFile();
  } else if (active == "list") {
    obxdb::LsPath();
  } else if (active == "delete") {
    obxdb::DeletePath();
  } else if (active == "mkdir") {
    obxdb::MkdirPath();
  } else if (active == "sync_mtime") {
    obxdb::SyncMtime("");
  }
  gtype::Exit(gtype::FinalStatus());
}
