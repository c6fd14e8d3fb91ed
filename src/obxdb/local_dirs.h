// Local directories below the root that a download needs, made without following links.
#pragma once

#include <string>

namespace obxdb {

// Makes every missing directory on the way to relative directory rel_dir below Local_path,
// one level at a time. Never goes through a symbolic link: at a link, or anything else that
// is not a directory, it stops and returns false. True when the directory stands.
bool makeLocalDirs(const std::string& rel_dir);

// True when some directory on the way to relative path rel_path below Local_path, or the
// entry itself, is a symbolic link.
bool isLinkOnTheWay(const std::string& rel_path);

}  // namespace obxdb
