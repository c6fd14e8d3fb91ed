// The metadata file ("sidecar") kept beside each stored file in meta/.
#include "service/sidecar.h"

#include "service/files.h"

namespace service {

// Writes and reads back the short text record that ties an uploader's time to one data file.
// SidecarMtime loads the record and hands it, with the file's current inode and size, to
// ParseSidecarMtime, which yields the time only when both match what SidecarText wrote. The path
// line must stay last, because parsing stops there.
std::string SidecarText(const struct stat& st, const std::optional<std::string>& local_mtime,
                        const std::string& server_path) {
  std::string text = "ino " + std::to_string(st.st_ino) + "\nsize " + std::to_string(st.st_size) + "\n";
  if (local_mtime) {
    text += "local_mtime " + *local_mtime + "\n";
  }
  return text + "path " + server_path + "\n";
}

std::optional<std::string> ParseSidecarMtime(std::string_view text, std::uint64_t ino, std::int64_t size) {
  std::optional<std::string> ino_text, size_text, mtime;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto space = line.find(' ');
    const std::string_view field = line.substr(0, space);
    const std::string value(space == std::string_view::npos ? "" : line.substr(space + 1));
    if (field == "ino") ino_text = value;
    if (field == "size") size_text = value;
    if (field == "local_mtime") mtime = value;
    if (field == "path") break;  // the path may hold any byte, newlines included
  }
  // An empty optional never equals a string, so a record lacking either line is refused. The
  // comparison is textual: "042" does not match 42.
  if (ino_text != std::to_string(ino) || size_text != std::to_string(size)) {
    return std::nullopt;
  }
  return mtime;
}

std::optional<std::string> SidecarMtime(int meta_fd, const std::string& key, const struct stat& st) {
  const auto text = ReadSmallFile(meta_fd, key);
  if (!text) {
    return std::nullopt;
  }
  return ParseSidecarMtime(*text, static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size));
}

}  // namespace service
