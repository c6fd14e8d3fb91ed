// The first listing pages asked ahead of the tree walk, from the worker pool.
#include "obxdb/listing_ahead.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "obxdb/ahead_window.h"
#include "obxdb/pipeline.h"

namespace obxdb {

namespace {

// Each page asked ahead holds the bytes a listing page may take (OBXTOOL_LISTING_PAGE_LIMIT_MIB)
// from the command's budget, so a server that answers every page at the limit still finds
// the pages bounded: five of 8 MiB at once.
constexpr std::int64_t kPageBytes = std::int64_t{OBXTOOL_LISTING_PAGE_LIMIT_MIB} << 20;
// At most this many pages asked and not taken, whatever the budget.
constexpr std::size_t kMostAhead = 16;

struct PageAhead {
  std::string Server_path;
  Ahead<request::ListAnswer> Answer;
  BudgetShare Share;
};

// Main thread only, as the walks are.
struct ListingsAhead {
  std::deque<std::string> Wanted;  // not asked yet, in the walk's order
  std::deque<PageAhead> Asked;
};

ListingsAhead& listingsAhead() {
  static ListingsAhead* ahead = new ListingsAhead;
  return *ahead;
}

void startWhatFits(ListingsAhead& ahead) {
  while (!ahead.Wanted.empty() && ahead.Asked.size() < std::min(kMostAhead, flightLimit())) {
    BudgetShare share = claimBytes(commandBudget(), kPageBytes);
    if (share.Bytes == 0) return;
    std::string server_path = std::move(ahead.Wanted.front());
    ahead.Wanted.pop_front();
    Ahead<request::ListAnswer> answer = startAhead<request::ListAnswer>(
        [server_path] { return request::listDirAnswer(server_path, ""); });
    ahead.Asked.push_back(PageAhead{std::move(server_path), std::move(answer), std::move(share)});
  }
}

}  // namespace

void noteFoldersAhead(std::vector<std::string> server_paths) {
  if (pipelineDepth() <= 1 || server_paths.empty()) return;
  ListingsAhead& ahead = listingsAhead();
  // The walk goes into these before the folders noted earlier (depth first).
  ahead.Wanted.insert(ahead.Wanted.begin(), std::make_move_iterator(server_paths.begin()),
                      std::make_move_iterator(server_paths.end()));
  startWhatFits(ahead);
}

std::optional<request::ListAnswer> takeListingAhead(const std::string& server_path) {
  ListingsAhead& ahead = listingsAhead();
  auto wanted = std::find(ahead.Wanted.begin(), ahead.Wanted.end(), server_path);
  if (wanted != ahead.Wanted.end()) ahead.Wanted.erase(wanted);
  auto asked = std::find_if(ahead.Asked.begin(), ahead.Asked.end(),
                            [&](const PageAhead& p) { return p.Server_path == server_path; });
  if (asked == ahead.Asked.end()) {
    startWhatFits(ahead);
    return std::nullopt;
  }
  PageAhead page = std::move(*asked);
  ahead.Asked.erase(asked);
  request::ListAnswer answer = page.Answer.take();
  page.Share = BudgetShare();
  startWhatFits(ahead);
  return answer;
}

void dropListingsAhead() {
  ListingsAhead& ahead = listingsAhead();
  ahead.Wanted.clear();
  ahead.Asked.clear();
}

}  // namespace obxdb
