// The paged walk over one server folder that every server-side command shares.
#include "obxdb/server_walk.h"

#include <string>
#include <utility>

#include "gtype/gtype.h"
#include "request/request.h"

namespace obxdb {

namespace {

[[noreturn]] void stalledListingAndExit(const std::string& server_path, const std::string& got) {
  gtype::PrintAndExit(gtype::ExitFailure,
                      "Error: list obx service %s error:the listing iterator \"%s\" does not "
                      "advance\n",
                      server_path.c_str(), got.c_str());
}

}  // namespace

bool iterLeadsOn(const std::string& sent, const std::string& got) {
  return got == gtype::ListEndIter || (!got.empty() && got != sent);
}

bool walkServerDirOrExit(const std::string& server_path, std::string iter, const EntryStep& step) {
  // Pages are fetched in a loop rather than by recursion, so a folder of many pages does
  // not deepen the stack; each page is dropped once its entries are handled.
  for (;;) {
    gtype::ObxlistInfo page;
    if (request::ListDir(server_path, iter, page) == 0) return false;
    for (const gtype::ObxListFileNode& node : page.Files) step(node);
    if (page.Iter == gtype::ListEndIter) return true;
    if (!iterLeadsOn(iter, page.Iter)) stalledListingAndExit(server_path, page.Iter);
    iter = std::move(page.Iter);
  }
}

}  // namespace obxdb
