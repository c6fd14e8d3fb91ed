// The metadata file ("sidecar") kept beside each stored file in meta/.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service {

// Sidecar of one file, a few text lines:
//   ino <n>            inode of the data file it describes
//   size <n>           size of that file
//   local_mtime <t>    the uploader's x-kova-meta-local-mtime text (optional)
//   path <p>           the server path, for people reading the directory
// It is written before the data file is renamed into place and counts only
// while ino and size match that file, so a crash between the two renames, or
// a file replaced behind our back, never pairs an object with a stale time.
std::string SidecarText(const struct stat& st, const std::optional<std::string>& local_mtime,
                        const std::string& server_path);

// The local mtime a sidecar text records for the file of inode ino and
// size bytes; nullopt when it records none or describes another file.
std::optional<std::string> ParseSidecarMtime(std::string_view text, std::uint64_t ino, std::int64_t size);

// ParseSidecarMtime of the sidecar named key in meta_fd, for the file st.
std::optional<std::string> SidecarMtime(int meta_fd, const std::string& key, const struct stat& st);

}  // namespace service
