// Names of the resume files kept beside a file in transfer: the download temp file and the
// block cache of a multipart upload.
#pragma once

#include <string>
#include <string_view>

namespace obxdb {

inline constexpr const char* TempSuffix = ".tem.kovadat";
inline constexpr const char* BlockCacheSuffix = ".kovadat";
// Prefix of the short names used when the file's name and the suffix do not fit together.
inline constexpr const char* ShortResumePrefix = "obxdb_kova_";

// The name of the resume file of the file named name in a folder whose names may have
// name_max bytes: name + suffix when that fits, otherwise ShortResumePrefix, the 64
// lower-case hex digits of the SHA-256 of name, and suffix. Both end in ".kovadat", so every
// walk takes them for the program's own files.
std::string resumeFileName(std::string_view name, std::string_view suffix, std::size_t name_max);

// The resume file of local_path with suffix, in the same folder, under the folder's real
// name limit (pathconf _PC_NAME_MAX; NAME_MAX when it cannot be asked).
std::string resumePathBeside(const std::string& local_path, std::string_view suffix);

// The download temp file of local_path.
std::string downloadTempPath(const std::string& local_path);

// The block cache file of the multipart upload of local_path: beside it, or with
// OBXTOOL_STATE_DIR in use, ShortResumePrefix, the SHA-256 in hex of local_path and
// ".kovadat" in the upload's state folder.
std::string blockCachePath(const std::string& local_path);

}  // namespace obxdb
