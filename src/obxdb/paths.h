// Path mapping and the name rules every walk shares.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "gtype/gtype.h"

namespace obxdb {

inline constexpr const char* UploadListName = "obxdb_kova_upload_list.txt";
inline constexpr const char* DownloadListName = "obxdb_kova_downloadlist_list.txt";

// (local path, server path) of a relative path; the empty one gives the settings' paths.
std::pair<std::string, std::string> getFullPath(const std::string& sub_path);

// The program's own bookkeeping files: both list files and every "*.kovadat" name.
bool isReservedLocalName(std::string_view name);

// Names a server listing may hold that are never joined into a path.
bool isUnusableName(std::string_view name);

// "logs", "bigfile", "recycle": non-folder entries at the top of a server walk left alone.
bool isReservedServerName(std::string_view rel_path);

// The relative path of name inside the directory of relative path parent.
std::string joinRelative(const std::string& parent, const std::string& name);

}  // namespace obxdb
