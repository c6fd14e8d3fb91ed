// Names of the resume files kept beside a file in transfer.
#include "obxdb/resume_names.h"

#include <unistd.h>

#include <climits>
#include <string>
#include <string_view>

#include "obxdb/state_dir.h"
#include "request/digest.h"

namespace obxdb {

namespace {

// The folder part of a local path ("." for a bare name, "/" for a name in the root).
std::string folderOf(const std::string& local_path) {
  const std::size_t slash = local_path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return local_path.substr(0, slash);
}

// The limit of one folder, remembered for the folder asked last: a tree's files come folder
// by folder, and download jobs ask from worker threads, each with its own memory.
std::size_t nameMaxOf(const std::string& folder) {
  thread_local std::string last_folder;
  thread_local std::size_t last_max = 0;
  if (last_max != 0 && folder == last_folder) return last_max;
  const long max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  // A folder not made yet cannot be asked; it is made on the file system of its parent,
  // which is the one the name was checked against when the list was built.
  if (max <= 0) return NAME_MAX;
  last_folder = folder;
  last_max = static_cast<std::size_t>(max);
  return last_max;
}

}  // namespace

std::string resumeFileName(std::string_view name, std::string_view suffix, std::size_t name_max) {
  std::string described(name);
  described += suffix;
  if (described.size() <= name_max) return described;
  return ShortResumePrefix + request::sha256Hex(name) + std::string(suffix);
}

std::string resumePathBeside(const std::string& local_path, std::string_view suffix) {
  const std::size_t slash = local_path.rfind('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(local_path)
                                    : std::string_view(local_path).substr(slash + 1);
  // Most names leave room for any suffix on any file system; only long ones need asking.
  if (name.size() + suffix.size() <= 14) return local_path + std::string(suffix);
  const std::string file_name = resumeFileName(name, suffix, nameMaxOf(folderOf(local_path)));
  return local_path.substr(0, local_path.size() - name.size()) + file_name;
}

std::string downloadTempPath(const std::string& local_path) {
  return resumePathBeside(local_path, TempSuffix);
}

std::string blockCachePath(const std::string& local_path) {
  const std::string& state_folder = uploadStateFolder();
  if (state_folder.empty()) return resumePathBeside(local_path, BlockCacheSuffix);
  return state_folder + "/" + ShortResumePrefix + request::sha256Hex(local_path) + BlockCacheSuffix;
}

}  // namespace obxdb
