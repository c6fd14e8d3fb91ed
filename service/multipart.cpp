// Multipart uploads: a staging directory per path until the blocks are joined.
#include "service/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "service/address.h"
#include "service/codec.h"

namespace service {

namespace {

constexpr char kNoUpload[] = "error: no multipart upload in progress";
constexpr char kSessionFile[] = "session";

std::optional<Session> readSession(Bucket& bucket, const std::string& key) {
  const UniqueFd dir(openat(bucket.Staging.get(), key.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    return std::nullopt;
  }
  const auto text = ReadSmallFile(dir.get(), kSessionFile);
  return text ? ParseSession(*text) : std::nullopt;
}

// Moves the session directory away (into tmp) under the lock; the caller
// removes the returned name outside it. Empty when there was none.
std::string detachSession(Bucket& bucket, const std::string& key) {
  std::string parked = NewTempName();
  if (renameat(bucket.Staging.get(), key.c_str(), bucket.Tmp.get(), parked.c_str()) != 0) {
    return {};
  }
  return parked;
}

// Copies all of from_fd to the end of to_fd in large steps.
bool appendFile(int to_fd, int from_fd) {
  for (;;) {
    const ssize_t n = copy_file_range(from_fd, nullptr, to_fd, nullptr, 1 << 30, 0);
    if (n == 0) {
      return true;
    }
    if (n > 0) {
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != ENOSYS && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP) {
      return false;
    }
    break;  // no in-kernel copy here: fall back to read and write
  }
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = read(from_fd, buffer.data(), buffer.size());
    if (n == 0) {
      return true;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(to_fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) {
        return false;
      }
      done += w < 0 ? 0 : w;
    }
  }
}

}  // namespace

// Session file, one "key value" line each, path last since it may hold any byte:
//   total <n>          announced length of the whole file
//   local_mtime <t>    uploader's local mtime text (only when sent)
//   automkdir 0|1      create missing parent folders on completion
//   overwrite 0|1      replace an existing file on completion
//   path <p>           the server path, for people reading the directory
std::string SessionText(const Session& session, const std::string& server_path) {
  std::string text = "total " + std::to_string(session.Total) + "\n";
  if (session.Local_mtime) {
    text += "local_mtime " + *session.Local_mtime + "\n";
  }
  text += std::string("automkdir ") + (session.Automkdir ? "1" : "0") + "\n";
  text += std::string("overwrite ") + (session.Overwrite ? "1" : "0") + "\n";
  return text + "path " + server_path + "\n";
}

std::optional<Session> ParseSession(std::string_view text) {
  Session session;
  bool has_total = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view field = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    if (field == "path") {
      break;
    }
    if (field == "total") {
      const auto total = ParseDecimal(value);
      if (!total || *total < 0) {
        return std::nullopt;
      }
      session.Total = *total;
      has_total = true;
    } else if (field == "local_mtime") {
      session.Local_mtime = std::string(value);
    } else if (field == "automkdir") {
      session.Automkdir = value == "1";
    } else if (field == "overwrite") {
      session.Overwrite = value == "1";
    }
  }
  return has_total ? std::optional(session) : std::nullopt;
}

std::int64_t BlockCount(std::int64_t total) { return (total + kBlockBytes - 1) / kBlockBytes; }

std::int64_t BlockLength(std::int64_t total, std::int64_t index) {
  if (index < 0 || index >= BlockCount(total)) {
    return -1;
  }
  return std::min(kBlockBytes, total - index * kBlockBytes);
}

Outcome InitiateUpload(Bucket& bucket, const std::vector<std::string>& segments, const Session& session) {
  const std::string key = PathKey(segments);
  const std::string fresh = NewTempName();
  if (mkdirat(bucket.Tmp.get(), fresh.c_str(), 0755) != 0) {
    return {500, ErrnoText(errno)};
  }
  const UniqueFd fresh_dir(openat(bucket.Tmp.get(), fresh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string error = fresh_dir.valid()
                          ? ReplaceSmallFile(bucket, fresh_dir.get(), kSessionFile,
                                             SessionText(session, JoinServerPath(segments)))
                          : ErrnoText(errno);
  if (!error.empty()) {
    RemoveTree(bucket.Tmp.get(), fresh);
    return {500, error};
  }
  std::string old;
  {
    std::lock_guard hold(bucket.Lock);
    const Outcome check = CheckFileTarget(bucket, segments, session.Automkdir, session.Overwrite);
    if (check.Status != 200) {
      RemoveTree(bucket.Tmp.get(), fresh);
      return check;
    }
    old = detachSession(bucket, key);
    if (renameat(bucket.Tmp.get(), fresh.c_str(), bucket.Staging.get(), key.c_str()) != 0) {
      error = ErrnoText(errno);
    }
  }
  if (!old.empty()) {
    RemoveTree(bucket.Tmp.get(), old);
  }
  if (!error.empty()) {
    RemoveTree(bucket.Tmp.get(), fresh);
    return {500, error};
  }
  return {};
}

Outcome StoreBlock(Bucket& bucket, const std::vector<std::string>& segments, std::int64_t index,
                   std::int64_t length, TempFile& block) {
  if (block.Close() != 0) {
    return {500, ErrnoText(errno)};
  }
  const std::string key = PathKey(segments);
  std::lock_guard hold(bucket.Lock);
  const auto session = readSession(bucket, key);
  if (!session) {
    return {404, kNoUpload};
  }
  const std::int64_t expected = BlockLength(session->Total, index);
  if (expected < 0) {
    return {400, "error: block " + std::to_string(index) + " is beyond the announced length " +
                     std::to_string(session->Total)};
  }
  if (length != expected) {
    return {400, "error: block " + std::to_string(index) + " must be " + std::to_string(expected) +
                     " bytes long, not " + std::to_string(length)};
  }
  const std::string target = key + "/" + std::to_string(index);
  if (renameat(bucket.Tmp.get(), block.name().c_str(), bucket.Staging.get(), target.c_str()) != 0) {
    return {500, ErrnoText(errno)};
  }
  block.Committed();
  return {};
}

Outcome CompleteUpload(Bucket& bucket, const std::vector<std::string>& segments) {
  const std::string key = PathKey(segments);
  std::optional<Session> session;
  UniqueFd dir;
  {
    std::lock_guard hold(bucket.Lock);
    session = readSession(bucket, key);
    if (session) {
      dir = UniqueFd(openat(bucket.Staging.get(), key.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
  }
  if (!session || !dir.valid()) {
    // A completion sent again after its answer was lost finds the file done;
    // the client accepts this text when it follows a prefix.
    const Lookup done = LookupObject(bucket, segments, LookupFor::Facts);
    if (done.Status == 200 && !done.Facts.Is_folder) {
      return {400, "error: wrong object type: no multipart upload in progress for this file"};
    }
    return {404, kNoUpload};
  }
  const std::int64_t blocks = BlockCount(session->Total);
  for (std::int64_t index = 0; index < blocks; ++index) {
    struct stat st {};
    if (fstatat(dir.get(), std::to_string(index).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size != BlockLength(session->Total, index)) {
      return {400, "error: incomplete multipart upload, missing block " + std::to_string(index)};
    }
  }
  std::string error;
  TempFile joined = NewTempFile(bucket, error);
  if (!error.empty()) {
    return {500, error};
  }
  for (std::int64_t index = 0; index < blocks; ++index) {
    const UniqueFd part(openat(dir.get(), std::to_string(index).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!part.valid() || !appendFile(joined.fd(), part.get())) {
      return {500, ErrnoText(errno)};
    }
  }
  const Outcome done = CommitFile(bucket, segments, joined, session->Local_mtime, session->Automkdir,
                                  session->Overwrite);
  if (done.Status != 200) {
    return done;
  }
  std::string old;
  {
    // Only the session just joined goes; one started meanwhile stays.
    std::lock_guard hold(bucket.Lock);
    struct stat ours {}, now {};
    if (fstat(dir.get(), &ours) == 0 && fstatat(bucket.Staging.get(), key.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        ours.st_ino == now.st_ino) {
      old = detachSession(bucket, key);
    }
  }
  if (!old.empty()) {
    RemoveTree(bucket.Tmp.get(), old);
  }
  return {};
}

}  // namespace service
