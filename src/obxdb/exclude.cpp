// The exclude patterns of OBXTOOL_EXCLUDE_FROM and the glob matcher they use. fnmatch with
// FNM_PATHNAME has no "**", so the matcher is our own.
#include "obxdb/exclude.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "gtype/gtype.h"
#include "gtype/unique_fd.h"
#include "obxdb/local_fs.h"

namespace obxdb {

namespace {

std::vector<ExcludePattern> loaded;
std::uint64_t hits = 0;

// Matches the bracket expression at the start of glob against c; the bytes it took, or 0
// when glob holds no closed bracket expression (the "[" is then an ordinary byte).
std::size_t matchBracket(std::string_view glob, char c, bool& matched) {
  std::size_t i = 1;
  const bool negated = i < glob.size() && (glob[i] == '!' || glob[i] == '^');
  if (negated) ++i;
  bool found = false;
  bool first = true;
  while (i < glob.size() && (glob[i] != ']' || first)) {
    first = false;
    char low = glob[i];
    if (low == '\\' && i + 1 < glob.size()) low = glob[++i];
    char high = low;
    if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
      high = glob[i + 2];
      if (high == '\\' && i + 3 < glob.size()) high = glob[++i + 2];
      i += 2;
    }
    if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(low) &&
        static_cast<unsigned char>(c) <= static_cast<unsigned char>(high)) {
      found = true;
    }
    ++i;
  }
  if (i >= glob.size()) return 0;
  matched = c != '/' && found != negated;
  return i + 1;
}

bool matchStars(std::string_view glob, std::string_view path, bool at_component_start);

bool matchFrom(std::string_view glob, std::string_view path, bool at_component_start) {
  while (!glob.empty()) {
    if (glob[0] == '*') return matchStars(glob, path, at_component_start);
    if (path.empty()) return false;
    std::size_t taken = 1;
    bool matched = false;
    if (glob[0] == '?') {
      matched = path[0] != '/';
    } else if (glob[0] == '[' && (taken = matchBracket(glob, path[0], matched)) != 0) {
    } else {
      taken = 1;
      if (glob[0] == '\\' && glob.size() > 1) taken = 2;
      matched = glob[taken - 1] == path[0];
    }
    if (!matched) return false;
    at_component_start = path[0] == '/';
    glob.remove_prefix(taken);
    path.remove_prefix(1);
  }
  return path.empty();
}

// glob starts with a run of "*".
bool matchStars(std::string_view glob, std::string_view path, bool at_component_start) {
  std::size_t stars = glob.find_first_not_of('*');
  if (stars == std::string_view::npos) stars = glob.size();
  std::string_view rest = glob.substr(stars);
  if (stars == 1) {
    // One star: any bytes of this component.
    for (std::size_t i = 0;; ++i) {
      if (matchFrom(rest, path.substr(i), i == 0 && at_component_start)) return true;
      if (i == path.size() || path[i] == '/') return false;
    }
  }
  if (rest.empty()) return true;
  // "**/" as a whole component also stands for no directory: "**/x" matches "x".
  if (at_component_start && rest[0] == '/') {
    std::string_view after = rest.substr(1);
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if ((i == 0 || path[i - 1] == '/') && matchFrom(after, path.substr(i), true)) return true;
    }
    return false;
  }
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (matchFrom(rest, path.substr(i), i == 0 ? at_component_start : path[i - 1] == '/')) {
      return true;
    }
  }
  return false;
}

bool matchesOne(const std::vector<ExcludePattern>& patterns, std::string_view path, bool is_dir) {
  for (const ExcludePattern& p : patterns) {
    if ((is_dir || !p.Dirs_only) && globMatches(p.Glob, path)) return true;
  }
  return false;
}

}  // namespace

bool globMatches(std::string_view glob, std::string_view path) {
  return matchFrom(glob, path, true);
}

std::vector<ExcludePattern> parseExcludePatterns(std::string_view content) {
  std::vector<ExcludePattern> patterns;
  while (!content.empty()) {
    std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    ExcludePattern pattern;
    // A path relative to the root may be written with a leading "/"; it means the same.
    while (!line.empty() && line.front() == '/') line.remove_prefix(1);
    while (!line.empty() && line.back() == '/') {
      pattern.Dirs_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    pattern.Glob = std::string(line);
    patterns.push_back(std::move(pattern));
  }
  return patterns;
}

bool isExcludedBy(const std::vector<ExcludePattern>& patterns, std::string_view rel_path,
                  bool is_dir) {
  if (patterns.empty() || rel_path.empty()) return false;
  // A path inside an excluded directory is excluded with it; a resumed download list may
  // name one the walk would not have entered.
  for (std::size_t slash = rel_path.find('/'); slash != std::string_view::npos;
       slash = rel_path.find('/', slash + 1)) {
    if (matchesOne(patterns, rel_path.substr(0, slash), true)) return true;
  }
  return matchesOne(patterns, rel_path, is_dir);
}

void loadExcludesOrExit() {
  const char* file_path = std::getenv("OBXTOOL_EXCLUDE_FROM");
  if (file_path == nullptr || *file_path == '\0') return;
  gtype::UniqueFd file(::open(file_path, O_RDONLY | O_CLOEXEC));
  std::string content;
  std::string error_text;
  if (!file.valid()) {
    error_text = errnoText(errno);
  } else {
    readToEnd(file.get(), content, error_text);
  }
  if (!error_text.empty()) {
    gtype::PrintAndExit(gtype::ExitUsage, "Error: read exclude file %s (OBXTOOL_EXCLUDE_FROM) error:%s\n",
                        file_path, error_text.c_str());
  }
  loaded = parseExcludePatterns(content);
}

bool isExcluded(std::string_view rel_path, bool is_dir) {
  if (!isExcludedBy(loaded, rel_path, is_dir)) return false;
  ++hits;
  return true;
}

bool excludesMatch(std::string_view rel_path, bool is_dir) {
  return isExcludedBy(loaded, rel_path, is_dir);
}

std::uint64_t excludedHits() { return hits; }

}  // namespace obxdb
