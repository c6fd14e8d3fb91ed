// The paged walk over one server folder that every server-side command shares.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gtype/gtype.h"

namespace obxdb {

// What a walk does with one entry of a page; it may itself walk a sub-folder.
using EntryStep = std::function<void(const gtype::ObxListFileNode&)>;

// Whether a walk acts on an entry at all. The loop guards look only at the entries a walk
// acts on: one it leaves out (".", "..", a name holding "/") cannot make it go round, and a
// server may well list such names more than once.
using EntryUse = std::function<bool(const gtype::ObxListFileNode&)>;

// Whether the walk keeps the entries it is handed (the download list does): then a name
// the folder listed before also ends it. A name listed once as a file and once as a folder
// is two entries (object stores hold "x" and "x/y" side by side).
enum class WalkKeeps { Nothing, Entries };

// What a walk does once every entry of a page went through its step.
using PageDone = std::function<void()>;

// Lists the server folder server_path page by page from iter (empty: the first page) to
// the last, calling step for each entry in listing order and then page_done (when given);
// the next page is asked for only after that, with the iterator the service gave for it.
// uses (empty: every entry) says which entries the walk acts on.
// Returns false when a page answers 404 (the folder went away), leaving what that means to
// the caller. Ends the process when a request fails, or when the listing would go round
// for ever: an iterator that does not advance or comes back, a page of entries served
// again, (WalkKeeps::Entries) a name served again, or more pages (after a folder's first)
// or entries, over all the walks of the command, than listingLimits() allows.
bool walkServerDirOrExit(const std::string& server_path, std::string iter, const EntryStep& step,
                         WalkKeeps keeps = WalkKeeps::Nothing, const EntryUse& uses = nullptr,
                         const PageDone& page_done = {});

// True when a page's iterator lets a paging walk go on or end: the end-of-listing
// iterator, or a non-empty value other than the one sent for that page. An empty or
// repeated iterator would fetch the same page again for ever.
bool iterLeadsOn(const std::string& sent, const std::string& got);

// The most listing pages (after a folder's first) and entries one command reads: the build
// settings OBXTOOL_LISTING_MAX_PAGES and OBXTOOL_LISTING_MAX_ENTRIES, or the environment
// variables of the same names when they hold a whole number from 1 up.
struct ListingLimits {
  std::int64_t Pages = 0;
  std::int64_t Entries = 0;
};
ListingLimits listingLimits();

// A limit as the environment gives it: digits only, 1 or more, within 64 bits.
std::optional<std::int64_t> parseListingLimit(std::string_view text);

// A set of 64-bit hashes in one flat table, 16 bytes a hash at most where a set of nodes
// takes some 40. It keeps the first Capacity hashes it is given and only looks up the rest,
// so a folder of any size costs a bounded amount: a listing that goes round comes back to
// its first names, and the page and entry limits end one that never does.
class SeenHashes {
 public:
  static constexpr std::size_t Capacity = std::size_t{1} << 19;
  // False when hash was given before.
  bool insert(std::uint64_t hash);
  std::size_t size() const { return count_; }

 private:
  void grow();
  std::vector<std::uint64_t> slots_;  // 0 marks a free slot
  bool has_zero_ = false;
  std::size_t count_ = 0;
};

// What one folder's walk has seen so far: hashes only, each set bounded.
struct SeenInFolder {
  SeenHashes Iters;
  SeenHashes Pages;
  SeenHashes Names;
};

// One server folder's listing, read a page at a time and handed out an entry at a time, for
// a walk that keeps its folders on a stack of its own instead of the call stack. It holds
// one page; the server path is given with each fetch, so a deep walk does not keep a copy
// of every level's path. The guards are those of walkServerDirOrExit.
class FolderPages {
 public:
  FolderPages(std::string iter, WalkKeeps keeps) : iter_(std::move(iter)), keeps_(keeps) {}
  // The next entry of the page held, or nullptr once it is through (or none is held yet).
  const gtype::ObxListFileNode* next() {
    return at_ < page_.Files.size() ? &page_.Files[at_++] : nullptr;
  }
  // True once a page is held (page_done is due when it is through).
  bool holdsPage() const { return fetched_; }
  // True when the page held is the folder's last.
  bool atLastPage() const { return fetched_ && page_.Iter == gtype::ListEndIter; }
  // Asks for the folder's next page (the first, at first); false when it answers 404.
  // Ends the process as walkServerDirOrExit does.
  bool fetchOrExit(const std::string& server_path, const EntryUse& uses);
  // The entries of the page held, for a look ahead at its folders.
  const std::vector<gtype::ObxListFileNode>& entries() const { return page_.Files; }

 private:
  std::string iter_;
  WalkKeeps keeps_;
  gtype::ObxlistInfo page_;
  std::size_t at_ = 0;
  bool fetched_ = false;
  SeenInFolder seen_;
};

}  // namespace obxdb
