// The depth-first walk over a server tree, its folders on a stack of its own.
#include "obxdb/server_tree.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gtype/decimal.h"
#include "gtype/gtype.h"
#include "obxdb/listing_ahead.h"
#include "obxdb/paths.h"
#include "obxdb/server_walk.h"

namespace obxdb {

namespace {

static_assert(OBXTOOL_LISTING_MAX_DEPTH >= 1 && OBXTOOL_LISTING_MAX_DEPTH <= MaxListingDepthSetting,
              "OBXTOOL_LISTING_MAX_DEPTH is 1 to 1000000");

// One folder on the walk's stack: its listing, and where its name starts in the walk's
// path (the parent's path ends there).
struct Level {
  FolderPages Pages;
  std::size_t Parent_size;
};

[[noreturn]] void tooDeepAndExit(const std::string& sub_path) {
  gtype::PrintAndExit(gtype::ExitFailure,
                      "Error: list obx service %s error:the tree goes on past %d levels\n",
                      getFullPath(sub_path).second.c_str(), listingMaxDepth());
}

// The next entry of the folder on top of the stack, fetching its pages as they are due;
// nullptr once the folder is through, after steps.leave().
// Asks ahead for the first pages of the folders that a page just fetched lists, which the
// walk will go into next, unless they lie past the depth bound.
void askSubFoldersAhead(const std::string& path, const FolderPages& pages, ServerTreeSteps& steps) {
  std::vector<std::string> server_paths;
  for (const gtype::ObxListFileNode& node : pages.entries()) {
    if (node.Type != "folder" || isUnusableName(node.Name) || !steps.uses(path, node)) continue;
    const std::string sub_path =
        path.empty() ? node.Name : path + gtype::DirectorySeparator + node.Name;
    server_paths.push_back(getFullPath(sub_path).second);
  }
  noteFoldersAhead(std::move(server_paths));
}

const gtype::ObxListFileNode* nextEntryOrExit(std::vector<Level>& levels, const std::string& path,
                                             ServerTreeSteps& steps, bool may_go_deeper) {
  FolderPages& pages = levels.back().Pages;
  auto uses = [&steps, &path](const gtype::ObxListFileNode& node) {
    return steps.uses(path, node);
  };
  for (;;) {
    if (const gtype::ObxListFileNode* node = pages.next()) return node;
    if (pages.holdsPage()) steps.pageDone();
    if (pages.atLastPage()) break;
    if (!pages.fetchOrExit(getFullPath(path).second, uses)) {
      steps.leave(path, false);
      return nullptr;
    }
    if (may_go_deeper) askSubFoldersAhead(path, pages, steps);
  }
  steps.leave(path, true);
  return nullptr;
}

}  // namespace

void walkServerTreeOrExit(const std::string& path, const std::string& iter, WalkKeeps keeps,
                          ServerTreeSteps& steps) {
  const auto max_depth = static_cast<std::size_t>(listingMaxDepth());
  std::string walk_path = path;
  std::vector<Level> levels;
  levels.push_back(Level{FolderPages(iter, keeps), 0});
  while (!levels.empty()) {
    const gtype::ObxListFileNode* node =
        nextEntryOrExit(levels, walk_path, steps, levels.size() <= max_depth);
    if (node == nullptr) {
      walk_path.resize(levels.back().Parent_size);
      levels.pop_back();
      continue;
    }
    if (!steps.step(walk_path, *node)) continue;
    const std::size_t parent_size = walk_path.size();
    if (!walk_path.empty()) walk_path += gtype::DirectorySeparator;
    walk_path += node->Name;
    if (levels.size() > max_depth) tooDeepAndExit(walk_path);
    steps.enter(walk_path);
    levels.push_back(Level{FolderPages("", keeps), parent_size});
  }
  dropListingsAhead();
}

std::optional<int> parseListingMaxDepth(std::string_view text) {
  std::optional<int> value = gtype::ParseDecimal<int>(text);
  if (!value || *value < 1 || *value > MaxListingDepthSetting) return std::nullopt;
  return value;
}

int listingMaxDepth() {
  static const int depth = [] {
    const char* from_env = std::getenv("OBXTOOL_LISTING_MAX_DEPTH");
    if (from_env != nullptr) {
      if (std::optional<int> parsed = parseListingMaxDepth(from_env)) return *parsed;
    }
    return OBXTOOL_LISTING_MAX_DEPTH;
  }();
  return depth;
}

}  // namespace obxdb
