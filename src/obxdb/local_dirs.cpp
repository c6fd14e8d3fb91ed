// Local directories below the root that a download needs, made without following links.
#include "obxdb/local_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "gtype/gtype.h"
#include "gtype/unique_fd.h"

namespace obxdb {

namespace {

// Calls visit(prefix) for each leading run of components of rel_path, shortest first,
// while it returns true.
template <typename Visit>
bool eachPrefix(const std::string& rel_path, Visit visit) {
  const std::string& sep = gtype::DirectorySeparator;
  std::size_t start = 0;
  while (start < rel_path.size()) {
    std::size_t end = rel_path.find(sep, start);
    if (end == std::string::npos) end = rel_path.size();
    if (end > start && !visit(std::string_view(rel_path).substr(start, end - start),
                              std::string_view(rel_path).substr(0, end))) {
      return false;
    }
    start = end + sep.size();
  }
  return true;
}

}  // namespace

bool makeLocalDirs(const std::string& rel_dir) {
  // The root is the directory the user named and may itself be a link.
  gtype::UniqueFd dir(::open(gtype::GlobalUserInfo.Local_path.c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return false;
  return eachPrefix(rel_dir, [&](std::string_view name, std::string_view) {
    const std::string component(name);
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    gtype::UniqueFd next(::openat(dir.get(), component.c_str(), flags));
    if (!next.valid() && errno == ENOENT) {
      if (::mkdirat(dir.get(), component.c_str(), 0755) != 0 && errno != EEXIST) return false;
      next = gtype::UniqueFd(::openat(dir.get(), component.c_str(), flags));
      // The download writes into it next, whatever the umask took away.
      struct stat st {};
      if (next.valid() && ::fstat(next.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) {
        ::fchmod(next.get(), (st.st_mode & 07777) | S_IRWXU);
      }
    }
    if (!next.valid()) return false;
    dir = std::move(next);
    return true;
  });
}

bool isLinkOnTheWay(const std::string& rel_path) {
  const std::string root = gtype::GlobalUserInfo.Local_path + gtype::DirectorySeparator;
  return !eachPrefix(rel_path, [&](std::string_view, std::string_view prefix) {
    struct stat st {};
    return !(::lstat((root + std::string(prefix)).c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  });
}

}  // namespace obxdb
