// The depth-first walk over a server tree that delete -r, the download list and the mirror
// cleanup share, with its folders on a stack of its own rather than the call stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gtype/gtype.h"
#include "obxdb/server_walk.h"

namespace obxdb {

// What a tree walk does at each step. Paths are relative to the walk's settings, as
// getFullPath takes them; the walk owns them and they last only for the call.
class ServerTreeSteps {
 public:
  virtual ~ServerTreeSteps() = default;
  // Whether the loop guards look at an entry of the folder at path (EntryUse).
  virtual bool uses(const std::string& path, const gtype::ObxListFileNode& node) = 0;
  // Handles one entry of the folder at path, in listing order; true when it is a folder
  // to walk into now, before the entries after it.
  virtual bool step(const std::string& path, const gtype::ObxListFileNode& node) = 0;
  // The walk goes into the folder at sub_path next (the depth bound let it).
  virtual void enter(const std::string& sub_path) { (void)sub_path; }
  // Every entry of a page went through step (and each sub-folder's walk); the next page of
  // that folder is asked for only after this.
  virtual void pageDone() {}
  // The walk of the folder at path is over; found is false when its listing answered 404.
  virtual void leave(const std::string& path, bool found) = 0;
};

// Walks the server folder at relative path `path` from iter (empty: the first page) and,
// depth first, every folder step leads into, each at its place in its parent's listing.
// Each level keeps one page and the length of its name, so memory grows with the depth and
// not with its square. A folder more than listingMaxDepth() levels below path ends the
// process with one "Error:" line (status 1) before anything is done in it.
void walkServerTreeOrExit(const std::string& path, const std::string& iter, WalkKeeps keeps,
                          ServerTreeSteps& steps);

// The most levels of folders a tree walk goes below its start: the build setting
// OBXTOOL_LISTING_MAX_DEPTH, or the environment variable of the same name when it holds a
// whole number from 1 to MaxListingDepthSetting.
int listingMaxDepth();
inline constexpr int MaxListingDepthSetting = 1000000;
std::optional<int> parseListingMaxDepth(std::string_view text);

}  // namespace obxdb
