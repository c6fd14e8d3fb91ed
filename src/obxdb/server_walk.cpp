// The paged walk over one server folder that every server-side command shares.
#include "obxdb/server_walk.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gtype/decimal.h"
#include "gtype/gtype.h"
#include "obxdb/listing_ahead.h"
#include "obxdb/names.h"
#include "request/request.h"

namespace obxdb {

namespace {

// An iterator is the server's text; one that is long or odd stays readable in a message.
constexpr std::size_t MaxIterInMessage = 256;

static_assert(OBXTOOL_LISTING_MAX_PAGES >= 1, "OBXTOOL_LISTING_MAX_PAGES is 1 or more");
static_assert(OBXTOOL_LISTING_MAX_ENTRIES >= 1, "OBXTOOL_LISTING_MAX_ENTRIES is 1 or more");

// Pages after a folder's first, and entries, read by all the walks of this command: a
// listing that hands out new names and iterators for ever passes every other guard.
std::int64_t pages_read = 0;
std::int64_t entries_read = 0;

std::uint64_t hashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

// The entry as a walk that keeps entries tells it apart: by name and by whether it is a
// folder, since "x" and "x/y" may stand side by side.
std::uint64_t entryHash(const gtype::ObxListFileNode& node) {
  return hashOf(node.Name) * 0x100000001b3ULL ^ (node.Type == "folder" ? 0x9e3779b97f4a7c15ULL : 0);
}

bool used(const EntryUse& uses, const gtype::ObxListFileNode& node) {
  return !uses || uses(node);
}

// Order matters: the same entries in another order make another page. Entries the walk
// leaves out do not count, so a page of nothing but those is an empty page.
std::uint64_t pageHash(const gtype::ObxlistInfo& page, const EntryUse& uses, bool& empty) {
  std::uint64_t hash = 0;
  empty = true;
  for (const gtype::ObxListFileNode& node : page.Files) {
    if (!used(uses, node)) continue;
    empty = false;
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

// A page just received, before its entries are handled: more pages or entries than any
// real tree has, a page of entries served before (whatever iterator it came with) or, for
// a walk that keeps entries, a name served before means the listing goes on for ever. An
// empty page may come again: a server may skip what it hides.
void checkPageOrExit(const std::string& server_path, const std::string& sent,
                     const gtype::ObxlistInfo& page, WalkKeeps keeps, const EntryUse& uses,
                     SeenInFolder& seen) {
  const ListingLimits limits = listingLimits();
  // A folder's first page comes with the folder's entry in its parent, which counts as an
  // entry: only the pages that go on count as pages, so a tree of many small folders is
  // bounded by its entries alone.
  if (!sent.empty()) ++pages_read;
  entries_read += static_cast<std::int64_t>(page.Files.size());
  if (pages_read > limits.Pages) {
    endlessListingAndExit(server_path,
                          "the listing goes on past " + std::to_string(limits.Pages) + " pages");
  }
  if (entries_read > limits.Entries) {
    endlessListingAndExit(server_path, "the listing goes on past " +
                                           std::to_string(limits.Entries) + " entries");
  }
  bool empty = true;
  const std::uint64_t hash = pageHash(page, uses, empty);
  if (!empty && !seen.Pages.insert(hash)) {
    endlessListingAndExit(server_path, "the listing page at iterator \"" + shownIter(sent) +
                                           "\" repeats an earlier page");
  }
  if (keeps != WalkKeeps::Entries) return;
  for (const gtype::ObxListFileNode& node : page.Files) {
    if (!used(uses, node)) continue;
    if (!seen.Names.insert(entryHash(node))) {
      endlessListingAndExit(server_path,
                            "the listing repeats the entry \"" + printableName(node.Name) + "\"");
    }
  }
}

}  // namespace

bool SeenHashes::insert(std::uint64_t hash) {
  // 0 marks a free slot, so it is kept beside the table.
  if (hash == 0) {
    if (has_zero_) return false;
    if (count_ >= Capacity) return true;
    has_zero_ = true;
    ++count_;
    return true;
  }
  if (slots_.empty()) slots_.assign(64, 0);
  const std::size_t mask = slots_.size() - 1;
  // The multiplication spreads hashes whose low bits agree.
  std::size_t at = static_cast<std::size_t>((hash * 0x9e3779b97f4a7c15ULL) >> 20) & mask;
  while (slots_[at] != 0) {
    if (slots_[at] == hash) return false;
    at = (at + 1) & mask;
  }
  if (count_ >= Capacity) return true;
  if (2 * (count_ + 1) > slots_.size()) {
    grow();
    return insert(hash);
  }
  slots_[at] = hash;
  ++count_;
  return true;
}

void SeenHashes::grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(old.size() * 2, 0);
  count_ = has_zero_ ? 1 : 0;
  for (std::uint64_t hash : old) {
    if (hash != 0) insert(hash);
  }
}

std::optional<std::int64_t> parseListingLimit(std::string_view text) {
  std::optional<std::int64_t> value = gtype::ParseDecimal<std::int64_t>(text);
  if (!value || *value < 1) return std::nullopt;
  return value;
}

ListingLimits listingLimits() {
  static const ListingLimits limits = [] {
    auto from_env = [](const char* name, std::int64_t built_in) {
      const char* text = std::getenv(name);
      std::optional<std::int64_t> parsed = text != nullptr ? parseListingLimit(text) : std::nullopt;
      return parsed ? *parsed : built_in;
    };
    return ListingLimits{
        from_env("OBXTOOL_LISTING_MAX_PAGES", OBXTOOL_LISTING_MAX_PAGES),
        from_env("OBXTOOL_LISTING_MAX_ENTRIES", OBXTOOL_LISTING_MAX_ENTRIES),
    };
  }();
  return limits;
}

bool iterLeadsOn(const std::string& sent, const std::string& got) {
  return got == gtype::ListEndIter || (!got.empty() && got != sent);
}

bool FolderPages::fetchOrExit(const std::string& server_path, const EntryUse& uses) {
  if (fetched_) {
    if (!iterLeadsOn(iter_, page_.Iter)) stalledListingAndExit(server_path, page_.Iter);
    // Two or more iterators taking turns lead on every time and still never end.
    seen_.Iters.insert(hashOf(iter_));
    if (!seen_.Iters.insert(hashOf(page_.Iter))) {
      endlessListingAndExit(server_path,
                            "the listing iterator \"" + shownIter(page_.Iter) + "\" comes back");
    }
    iter_ = std::move(page_.Iter);
  }
  page_ = gtype::ObxlistInfo{};
  at_ = 0;
  // A folder's first page may have been asked ahead of the walk (listing_ahead.h).
  std::optional<request::ListAnswer> ahead;
  if (!fetched_ && iter_.empty()) ahead = takeListingAhead(server_path);
  const int found = ahead ? request::takeListAnswer(*ahead, page_)
                          : request::ListDir(server_path, iter_, page_);
  if (found == 0) return false;
  fetched_ = true;
  checkPageOrExit(server_path, iter_, page_, keeps_, uses, seen_);
  return true;
}

bool walkServerDirOrExit(const std::string& server_path, std::string iter, const EntryStep& step,
                         WalkKeeps keeps, const EntryUse& uses, const PageDone& page_done) {
  // Pages are fetched in a loop rather than by recursion, so a folder of many pages does
  // not deepen the stack; each page is dropped once its entries are handled.
  FolderPages pages(std::move(iter), keeps);
  do {
    if (!pages.fetchOrExit(server_path, uses)) return false;
    while (const gtype::ObxListFileNode* node = pages.next()) step(*node);
    if (page_done) page_done();
  } while (!pages.atLastPage());
  return true;
}

}  // namespace obxdb
