// Process entry: the command line, then the engine entries of the one command, in order.
#include <curl/curl.h>

#include <cstdio>
#include <string>

#include "gtype/gtype.h"
#include "gtype/interrupt.h"
#include "main/cli.h"
#include "obxdb/download.h"
#include "obxdb/download_list.h"
#include "obxdb/listing.h"
#include "obxdb/mirror.h"
#include "obxdb/mtime_sync.h"
#include "obxdb/remote.h"
#include "obxdb/upload.h"

int main(int argc, char** argv) {
  // Before any thread exists: libcurl's global set-up is not thread-safe.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  obxmain::UserInit(argc, argv);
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
