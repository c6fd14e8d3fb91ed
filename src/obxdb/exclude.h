// The exclude patterns of OBXTOOL_EXCLUDE_FROM: which relative paths every walk of upload,
// download and the mirror cleanup leaves alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace obxdb {

// One line of an exclude file: a glob on the path relative to the command's root.
struct ExcludePattern {
  std::string Glob;        // without a leading or trailing "/"
  bool Dirs_only = false;  // the line ended in "/": matches directories only
  bool operator==(const ExcludePattern&) const = default;
};

// True when glob matches the whole of path: "*" and "?" and "[...]" stop at "/", "**"
// crosses it, "**/" also stands for no directory at all, "\" takes the next byte as it is.
bool globMatches(std::string_view glob, std::string_view path);

// The patterns of an exclude file's content: one a line, empty lines and lines starting with
// "#" left out, a carriage return before the line feed dropped.
std::vector<ExcludePattern> parseExcludePatterns(std::string_view content);

// True when rel_path, or a directory it lies in, matches one of patterns; is_dir says
// whether rel_path itself is a directory.
bool isExcludedBy(const std::vector<ExcludePattern>& patterns, std::string_view rel_path,
                  bool is_dir);

// Reads the file OBXTOOL_EXCLUDE_FROM names, when it is set and not empty. A file that
// cannot be read ends the process with status 2. Main thread, before the command.
void loadExcludesOrExit();

// isExcludedBy with the patterns loaded; false for the empty relative path (the root).
bool isExcluded(std::string_view rel_path, bool is_dir);

// isExcluded without counting a hit, for a check that may ask about one entry often.
bool excludesMatch(std::string_view rel_path, bool is_dir);

// How many times isExcluded has said true: a walk that sees it grow over a directory knows
// the directory keeps entries, so a mirror does not remove it.
std::uint64_t excludedHits();

}  // namespace obxdb
