// The paged walk over one server folder that every server-side command shares.
#pragma once

#include <functional>
#include <string>

#include "gtype/gtype.h"

namespace obxdb {

// What a walk does with one entry of a page; it may itself walk a sub-folder.
using EntryStep = std::function<void(const gtype::ObxListFileNode&)>;

// Whether the walk keeps the entries it is handed (the download list does): then a name
// the folder listed before also ends it, at the cost of a few bytes per entry.
enum class WalkKeeps { Nothing, Entries };

// What a walk does once every entry of a page went through its step.
using PageDone = std::function<void()>;

// Lists the server folder server_path page by page from iter (empty: the first page) to
// the last, calling step for each entry in listing order and then page_done (when given);
// the next page is asked for only after that, with the iterator the service gave for it.
// Returns false when a page answers 404 (the folder went away), leaving what that means to
// the caller. Ends the process when a request fails, or when the listing would go round
// for ever: an iterator that does not advance or comes back, a page of entries served
// again, or (WalkKeeps::Entries) a name served again.
bool walkServerDirOrExit(const std::string& server_path, std::string iter, const EntryStep& step,
                         WalkKeeps keeps = WalkKeeps::Nothing, const PageDone& page_done = {});

// True when a page's iterator lets a paging walk go on or end: the end-of-listing
// iterator, or a non-empty value other than the one sent for that page. An empty or
// repeated iterator would fetch the same page again for ever.
bool iterLeadsOn(const std::string& sent, const std::string& got);

}  // namespace obxdb
