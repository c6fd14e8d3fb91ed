// First listing pages of server folders asked ahead of the tree walk's turn, so that the
// folders of a tree are listed several at once instead of one round trip after the other.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "request/request.h"

namespace obxdb {

// Notes the folders (server paths) whose first pages the walk will want next, in the order
// it will want them, ahead of those noted before; then starts what fits. Nothing at depth 1.
// Main thread only.
void noteFoldersAhead(std::vector<std::string> server_paths);

// The first page of server_path, when it was asked ahead: waits for it and hands it over
// (the answer is applied, and its failure reported, as if asked now). Main thread only.
std::optional<request::ListAnswer> takeListingAhead(const std::string& server_path);

// Drops whatever was asked ahead and not taken (those in flight finish unseen).
void dropListingsAhead();

}  // namespace obxdb
