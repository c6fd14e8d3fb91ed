// What keeps a paged walk over one server folder from going round for ever: a listing
// that serves a page, an iterator or (for walks that keep entries) a name a second time.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "gtype/gtype.h"

namespace obxdb {

// The pages of one folder seen so far in one walk. Only 64-bit hashes are kept: a few
// bytes per page, and per entry only for a walk that keeps its entries anyway.
struct ListingGuard {
  std::string Server_path;
  bool Keeps_entries = false;
  std::string Sent;  // the iterator that asked for the page in hand ("" = the first)
  std::unordered_set<std::uint64_t> Iters;
  std::unordered_set<std::uint64_t> Pages;
  std::unordered_set<std::uint64_t> Names;
};

// Checks a page just received, before its entries are handled. Ends the process with an
// "Error: list obx service" line when the page repeats an earlier page of the folder, or,
// for a walk that keeps entries, holds a name the folder listed before.
void checkListingPage(ListingGuard& guard, const gtype::ObxlistInfo& page);

// After the page's entries were handled: false when got is the end-of-listing iterator;
// true when got leads to a next page, which then counts as sent. Ends the process when got
// is empty, the iterator just sent, or one sent before in this folder.
bool nextListingPage(ListingGuard& guard, const std::string& got);

}  // namespace obxdb
