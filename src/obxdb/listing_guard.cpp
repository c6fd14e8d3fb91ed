// What keeps a paged walk over one server folder from going round for ever.
#include "obxdb/listing_guard.h"

#include <functional>
#include <string_view>

#include "obxdb/listing.h"
#include "obxdb/names.h"

namespace obxdb {

namespace {

// An iterator is the server's text; one that is long or odd stays readable in the message.
constexpr std::size_t MaxIterInMessage = 256;

std::uint64_t hashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

// Order matters: a page with the same entries in another order is another page.
std::uint64_t pageHash(const gtype::ObxlistInfo& page) {
  std::uint64_t hash = page.Files.size();
  for (const gtype::ObxListFileNode& node : page.Files) {
    hash = hash * 0x100000001b3ULL ^ hashOf(node.Name);
    hash = hash * 0x100000001b3ULL ^ hashOf(node.Type);
  }
  return hash;
}

std::string shownIter(const std::string& iter) {
  return printableName(std::string_view(iter).substr(0, MaxIterInMessage));
}

[[noreturn]] void failRepeat(const ListingGuard& guard, const std::string& what) {
  gtype::Print("Error: list obx service %s error:%s\n", guard.Server_path.c_str(), what.c_str());
  gtype::Exit(gtype::ExitFailure);
}

}  // namespace

void checkListingPage(ListingGuard& guard, const gtype::ObxlistInfo& page) {
  // An empty page can come again legitimately (a server may skip what it hides); a page
  // of entries cannot.
  if (!page.Files.empty() && !guard.Pages.insert(pageHash(page)).second) {
    failRepeat(guard, "the listing page at iterator \"" + shownIter(guard.Sent) +
                          "\" repeats an earlier page");
  }
  if (!guard.Keeps_entries) return;
  for (const gtype::ObxListFileNode& node : page.Files) {
    if (!guard.Names.insert(hashOf(node.Name)).second) {
      failRepeat(guard, "the listing repeats the entry \"" + printableName(node.Name) + "\"");
    }
  }
}

bool nextListingPage(ListingGuard& guard, const std::string& got) {
  if (got == gtype::ListEndIter) return false;
  if (!iterLeadsOn(guard.Sent, got)) failStalledListing(guard.Server_path, got);
  guard.Iters.insert(hashOf(guard.Sent));
  if (guard.Iters.contains(hashOf(got))) {
    failRepeat(guard, "the listing iterator \"" + shownIter(got) + "\" comes back");
  }
  guard.Sent = got;
  return true;
}

}  // namespace obxdb
