// The paged walk over one server folder that every server-side command shares.
#include "obxdb/server_walk.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "gtype/gtype.h"
#include "obxdb/names.h"
#include "request/request.h"

namespace obxdb {

namespace {

// An iterator is the server's text; one that is long or odd stays readable in a message.
constexpr std::size_t MaxIterInMessage = 256;

// What one folder's walk has seen so far. Only 64-bit hashes are kept: a few bytes per
// page, and per entry only for a walk that keeps its entries anyway.
struct SeenInFolder {
  std::unordered_set<std::uint64_t> Iters;
  std::unordered_set<std::uint64_t> Pages;
  std::unordered_set<std::uint64_t> Names;
};

std::uint64_t hashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

// Order matters: the same entries in another order make another page.
std::uint64_t pageHash(const gtype::ObxlistInfo& page) {
  std::uint64_t hash = page.Files.size();
  for (const gtype::ObxListFileNode& node : page.Files) {
    hash = (hash * 0x100000001b3ULL) ^ hashOf(node.Name);
    hash = (hash * 0x100000001b3ULL) ^ hashOf(node.Type);
  }
  return hash;
}

std::string shownIter(const std::string& iter) {
  return printableName(std::string_view(iter).substr(0, MaxIterInMessage));
}

[[noreturn]] void stalledListingAndExit(const std::string& server_path, const std::string& got) {
  gtype::PrintAndExit(gtype::ExitFailure,
                      "Error: list obx service %s error:the listing iterator \"%s\" does not "
                      "advance\n",
                      server_path.c_str(), got.c_str());
}

[[noreturn]] void endlessListingAndExit(const std::string& server_path, const std::string& what) {
  gtype::PrintAndExit(gtype::ExitFailure, "Error: list obx service %s error:%s\n",
                      server_path.c_str(), what.c_str());
}

// A page just received, before its entries are handled: a page of entries served before
// (whatever iterator it came with) or, for a walk that keeps entries, a name served before
// means the listing goes round. An empty page may come again: a server may skip what it
// hides.
void checkPageOrExit(const std::string& server_path, const std::string& sent,
                     const gtype::ObxlistInfo& page, WalkKeeps keeps, SeenInFolder& seen) {
  if (!page.Files.empty() && !seen.Pages.insert(pageHash(page)).second) {
    endlessListingAndExit(server_path, "the listing page at iterator \"" + shownIter(sent) +
                                           "\" repeats an earlier page");
  }
  if (keeps != WalkKeeps::Entries) return;
  for (const gtype::ObxListFileNode& node : page.Files) {
    if (!seen.Names.insert(hashOf(node.Name)).second) {
      endlessListingAndExit(server_path,
                            "the listing repeats the entry \"" + printableName(node.Name) + "\"");
    }
  }
}

}  // namespace

bool iterLeadsOn(const std::string& sent, const std::string& got) {
  return got == gtype::ListEndIter || (!got.empty() && got != sent);
}

bool walkServerDirOrExit(const std::string& server_path, std::string iter, const EntryStep& step,
                         WalkKeeps keeps, const PageDone& page_done) {
  // Pages are fetched in a loop rather than by recursion, so a folder of many pages does
  // not deepen the stack; each page is dropped once its entries are handled.
  SeenInFolder seen;
  for (;;) {
    gtype::ObxlistInfo page;
    if (request::ListDir(server_path, iter, page) == 0) return false;
    checkPageOrExit(server_path, iter, page, keeps, seen);
    for (const gtype::ObxListFileNode& node : page.Files) step(node);
    if (page_done) page_done();
    if (page.Iter == gtype::ListEndIter) return true;
    if (!iterLeadsOn(iter, page.Iter)) stalledListingAndExit(server_path, page.Iter);
    // Two or more iterators taking turns lead on every time and still never end.
    seen.Iters.insert(hashOf(iter));
    if (seen.Iters.contains(hashOf(page.Iter))) {
      endlessListingAndExit(server_path,
                            "the listing iterator \"" + shownIter(page.Iter) + "\" comes back");
    }
    iter = std::move(page.Iter);
  }
}

}  // namespace obxdb
