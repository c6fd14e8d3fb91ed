// Path mapping and the name rules every walk shares.
#include "obxdb/paths.h"

#include <string>
#include <string_view>
#include <utility>

namespace obxdb {

namespace {

// A text made only of chars becomes empty: with "/" as both root and separator, getFullPath joins
// "", "/" and "a" into "/a", not "//a".
std::string trimTrailing(std::string text, std::string_view chars) {
  if (chars.empty()) return text;
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.pop_back();
  return text;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // An empty from would match at every position and the loop would never end.
  if (from.empty() || from == to) return text;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text, so a to that contains from is not replaced again.
    pos += to.size();
  }
  return text;
}

}  // namespace

std::pair<std::string, std::string> getFullPath(const std::string& sub_path) {
  const gtype::UserInfo& info = gtype::GlobalUserInfo;
  if (sub_path.empty()) return {info.Local_path, info.Server_path};
  const std::string& sep = gtype::DirectorySeparator;
  std::string local = trimTrailing(info.Local_path, sep) + sep + sub_path;
  std::string server = trimTrailing(info.Server_path, "/") + "/" + replaceAll(sub_path, sep, "/");
  return {local, server};
}

bool isReservedLocalName(std::string_view name) {
  if (name == UploadListName) return true;
  // Only the last dot counts: "a.kovadat" is reserved, "a.kovadat.txt" is not.
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.substr(dot) == ".kovadat") return true;
  return name == DownloadListName;
}

bool isUnusableName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos;
}

bool isReservedServerName(std::string_view rel_path) {
  // Compares the whole relative path: "logs" matches, "a/logs" does not.
  return rel_path == "logs" || rel_path == "bigfile" || rel_path == "recycle";
}

std::string joinRelative(const std::string& parent, const std::string& name) {
  // An empty parent adds no leading separator, so top-level results can equal the bare names in
  // isReservedServerName.
  return parent.empty() ? name : parent + gtype::DirectorySeparator + name;
}

}  // namespace obxdb
