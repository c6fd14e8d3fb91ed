// The object namespace of one bucket on disk: lookups, atomic commits, deletes, folders.
#include "service/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "service/address.h"
#include "service/codec.h"
#include "service/durable.h"
#include "service/sidecar.h"

namespace service {

namespace {

constexpr char kExists[] = "error: file or folder already exists";
constexpr char kParentIsFile[] = "error: wrong object type: parent is a file";
constexpr char kUnsafe[] = "error: path leads through a symbolic link or special file";

struct DirCloser {
  void operator()(DIR* d) const noexcept { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

UniqueFd openDir(int dir_fd, const char* name) {
  return UniqueFd(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

FolderKey keyOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::int64_t nanosOf(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FolderStamp stampOf(const struct stat& st) {
  return {nanosOf(st.st_mtim), nanosOf(st.st_ctim), static_cast<std::int64_t>(st.st_size),
          static_cast<std::uint64_t>(st.st_nlink)};
}

// Called once kovad has changed the entries of the folder open as dir_fd,
// before the change is answered, so that no later listing gets the names
// from before it, even when the change left the folder's times as they were.
void forgetFolder(FolderCache& listings, int dir_fd) {
  struct stat st {};
  if (fstat(dir_fd, &st) == 0) {
    listings.Forget(keyOf(st));
  } else {
    listings.ForgetAll();
  }
}

// listings is null while the bucket's own directories are made: nothing
// is listed from them.
UniqueFd openOrMakeDir(int dir_fd, const char* name, FolderCache* listings) {
  UniqueFd fd = openDir(dir_fd, name);
  if (!fd.valid() && errno == ENOENT) {
    const bool made = mkdirat(dir_fd, name, 0700) == 0;
    if (made && listings) {
      forgetFolder(*listings, dir_fd);
      SyncFolderLater(dir_fd);
    }
    if (made || errno == EEXIST) {
      fd = openDir(dir_fd, name);
    }
  }
  return fd;
}

enum class Kind { Missing, File, Folder, Unsafe, Failed };

struct Entry {
  Kind What = Kind::Missing;
  struct stat Stat {};
  int Errno = 0;
};

Entry statEntry(int dir_fd, const std::string& name) {
  Entry e;
  if (fstatat(dir_fd, name.c_str(), &e.Stat, AT_SYMLINK_NOFOLLOW) != 0) {
    e.Errno = errno;
    e.What = errno == ENOENT ? Kind::Missing : Kind::Failed;
  } else if (S_ISREG(e.Stat.st_mode)) {
    e.What = Kind::File;
  } else if (S_ISDIR(e.Stat.st_mode)) {
    e.What = Kind::Folder;
  } else {
    e.What = Kind::Unsafe;
  }
  return e;
}

// The folder holding the last segment, opened one component at a time.
// Dir is Owned, or the bucket's data directory for a top-level name (no
// descriptor to open: the common case costs no system call). On failure
// Dir is -1 and Block says what stood in the way.
struct Parent {
  UniqueFd Owned;
  int Dir = -1;
  Kind Block = Kind::Folder;
  int Errno = 0;
};

// What stood in the way of opening dir_fd/name as a folder, open_errno the
// open's failure. Lookups take no lock, so the entry may have changed since
// the open: a folder missing at the open was missing then, and one that
// turns up where the open met something else is opened again (tries says
// how often) rather than taken for a failure.
Entry blockingEntry(int dir_fd, const std::string& name, int open_errno, UniqueFd& opened, int tries) {
  for (;;) {
    if (open_errno == ENOENT) {
      return Entry{Kind::Missing, {}, ENOENT};
    }
    Entry e = statEntry(dir_fd, name);
    if (e.What != Kind::Folder) {
      return e;
    }
    opened = openDir(dir_fd, name.c_str());
    if (opened.valid() || --tries == 0) {
      return opened.valid() ? e : Entry{Kind::Failed, e.Stat, errno};
    }
    open_errno = errno;
  }
}

Parent openParent(Bucket& bucket, const std::vector<std::string>& segments, bool create) {
  Parent parent;
  parent.Dir = bucket.Data.get();
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const char* name = segments[i].c_str();
    UniqueFd next = create ? openOrMakeDir(parent.Dir, name, bucket.Listings) : openDir(parent.Dir, name);
    const Entry e = next.valid() ? Entry{} : blockingEntry(parent.Dir, segments[i], errno, next, 3);
    if (!next.valid()) {
      parent.Owned.reset();
      parent.Dir = -1;
      parent.Block = e.What;
      parent.Errno = e.Errno;
      return parent;
    }
    parent.Owned = std::move(next);
    parent.Dir = parent.Owned.get();
  }
  return parent;
}

Outcome failure(Kind kind, int err) {
  switch (kind) {
    case Kind::Missing:
      return {404, "error: parent folder not found"};
    case Kind::File:
      return {409, kParentIsFile};
    case Kind::Unsafe:
      return {400, kUnsafe};
    default:
      return {err == ENAMETOOLONG ? 400u : 500u, ErrnoText(err)};
  }
}

std::int64_t secondsOf(const struct stat& st) { return static_cast<std::int64_t>(st.st_mtim.tv_sec); }

ObjectFacts factsOf(Bucket& bucket, const struct stat& st, const std::vector<std::string>& segments,
                    bool with_sidecar) {
  ObjectFacts facts;
  facts.Is_folder = S_ISDIR(st.st_mode);
  facts.Size = facts.Is_folder ? 0 : static_cast<std::int64_t>(st.st_size);
  facts.Write_time = secondsOf(st);
  if (!facts.Is_folder && with_sidecar) {
    facts.Local_mtime = SidecarMtime(bucket.Meta.get(), PathKey(segments), st);
  }
  return facts;
}

std::vector<std::string> readFolderNames(int folder_fd) {
  std::vector<std::string> names;
  DirPtr dir{fdopendir(dup(folder_fd))};
  if (!dir) {
    return names;
  }
  while (const dirent* d = readdir(dir.get())) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) {
      continue;
    }
    bool shown = d->d_type == DT_REG || d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {  // file systems that do not say: ask
      const Kind kind = statEntry(folder_fd, d->d_name).What;
      shown = kind == Kind::File || kind == Kind::Folder;
    }
    if (shown) {
      names.emplace_back(d->d_name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The clock file systems stamp changes with, so that a stamp below it is
// known to be in the past for the folder too.
std::int64_t stampClockNs() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return nanosOf(now);
}

}  // namespace

std::string PathKey(const std::vector<std::string>& segments) {
  return Md5Hex(JoinServerPath(segments));
}

std::unique_ptr<Bucket> OpenBucket(int root_fd, const BucketAccount& account, FolderCache& listings,
                                   std::string& error) {
  auto bucket = std::make_unique<Bucket>();
  bucket->Name = account.Name;
  bucket->Password = account.Password;
  bucket->Listings = &listings;
  const UniqueFd top = openOrMakeDir(root_fd, account.Name.c_str(), nullptr);
  if (top.valid()) {
    bucket->Data = openOrMakeDir(top.get(), "data", nullptr);
    bucket->Meta = openOrMakeDir(top.get(), "meta", nullptr);
    bucket->Staging = openOrMakeDir(top.get(), "staging", nullptr);
    bucket->Tmp = openOrMakeDir(top.get(), "tmp", nullptr);
  }
  if (!bucket->Data.valid() || !bucket->Meta.valid() || !bucket->Staging.valid() ||
      !bucket->Tmp.valid()) {
    error = "cannot open the directories of bucket " + account.Name + ": " + std::strerror(errno);
    return nullptr;
  }
  // Whatever is in tmp/ was being received when the last run stopped.
  if (DirPtr dir{fdopendir(dup(bucket->Tmp.get()))}) {
    std::vector<std::string> names;
    while (const dirent* d = readdir(dir.get())) {
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
        names.emplace_back(d->d_name);
      }
    }
    for (const auto& name : names) {
      RemoveTree(bucket->Tmp.get(), name);
    }
  }
  return bucket;
}

Lookup LookupObject(Bucket& bucket, const std::vector<std::string>& segments, LookupFor purpose) {
  Lookup lookup;
  auto refuse = [&lookup](const Outcome& why) {
    lookup.Status = why.Status;
    lookup.Body = why.Body;
    return std::move(lookup);
  };
  const bool reading = purpose == LookupFor::Reading;
  struct stat st {};
  if (segments.empty()) {
    lookup.Fd = reading ? openDir(bucket.Data.get(), ".") : UniqueFd();
    fstat(bucket.Data.get(), &st);
    lookup.Facts = factsOf(bucket, st, segments, false);
    return lookup;
  }
  const Parent parent = openParent(bucket, segments, false);
  if (parent.Dir < 0) {
    // A file where a folder should be means the object cannot exist.
    const bool absent = parent.Block == Kind::Missing || parent.Block == Kind::File;
    return refuse(absent ? Outcome{404, ""} : failure(parent.Block, parent.Errno));
  }
  const std::string& leaf = segments.back();
  // Reading opens first and asks questions after: one system call fewer on
  // every GET. O_NONBLOCK keeps a FIFO planted in the tree from blocking.
  int open_errno = 0;
  if (reading) {
    lookup.Fd = UniqueFd(openat(parent.Dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (lookup.Fd.valid() && fstat(lookup.Fd.get(), &st) == 0) {
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return refuse(failure(Kind::Unsafe, 0));
      }
      lookup.Facts = factsOf(bucket, st, segments, false);
      return lookup;
    }
    open_errno = errno;
  }
  // Missing when it was opened: it was not there then, whatever came since.
  const Entry e = open_errno == ENOENT ? Entry{Kind::Missing, {}, ENOENT} : statEntry(parent.Dir, leaf);
  if (e.What == Kind::Missing) {
    return refuse({404, ""});
  }
  if (e.What != Kind::File && e.What != Kind::Folder) {
    return refuse(failure(e.What, e.Errno));
  }
  if (reading) {  // there, but it would not open
    return refuse(failure(Kind::Failed, open_errno));
  }
  lookup.Facts = factsOf(bucket, e.Stat, segments, true);
  return lookup;
}

SortedNames FolderNames(Bucket& bucket, int folder_fd, std::size_t page_size) {
  // The clock is read before the stamp: a change between the two then
  // shows as an unsettled stamp rather than slipping past it.
  const std::int64_t now_ns = stampClockNs();
  struct stat st {};
  if (fstat(folder_fd, &st) != 0) {
    return std::make_shared<const std::vector<std::string>>(readFolderNames(folder_fd));
  }
  FolderCache& listings = *bucket.Listings;
  const FolderKey key = keyOf(st);
  const FolderStamp stamp = stampOf(st);
  if (SortedNames kept = listings.Find(key, stamp)) {
    return kept;
  }
  if (!StampSettled(stamp, now_ns)) {
    return std::make_shared<const std::vector<std::string>>(readFolderNames(folder_fd));
  }
  const std::uint64_t ticket = listings.StartRead(key);
  auto names = std::make_shared<std::vector<std::string>>(readFolderNames(folder_fd));
  // A folder of one page is never asked for a second; keeping it would only
  // push out a folder that is.
  const bool worth_keeping = names->size() > page_size;
  if (worth_keeping) {
    names->shrink_to_fit();
  }
  listings.FinishRead(ticket, stamp, worth_keeping ? names : nullptr);
  return names;
}

std::optional<ListEntry> DescribeEntry(Bucket& bucket, int folder_fd, const std::vector<std::string>& segments,
                                       const std::string& name) {
  const Entry e = statEntry(folder_fd, name);
  if (e.What != Kind::File && e.What != Kind::Folder) {
    return std::nullopt;  // gone since the folder was read, or replaced by a link
  }
  std::vector<std::string> child = segments;
  child.push_back(name);
  const ObjectFacts facts = factsOf(bucket, e.Stat, child, true);
  const auto local = facts.Local_mtime ? ParseDecimal(*facts.Local_mtime) : std::nullopt;
  return ListEntry{name, local ? *local : facts.Write_time, facts.Size, facts.Is_folder};
}

Outcome CheckFileTarget(Bucket& bucket, const std::vector<std::string>& segments, bool automkdir,
                        bool overwrite) {
  if (segments.empty()) {
    return {409, kExists};
  }
  const Parent parent = openParent(bucket, segments, false);
  if (parent.Dir < 0) {
    return parent.Block == Kind::Missing && automkdir ? Outcome{} : failure(parent.Block, parent.Errno);
  }
  const Entry e = statEntry(parent.Dir, segments.back());
  if (e.What == Kind::Folder || (e.What == Kind::File && !overwrite)) {
    return {409, kExists};
  }
  return e.What == Kind::Missing || e.What == Kind::File ? Outcome{} : failure(e.What, e.Errno);
}

namespace {

// The sidecar of a file described by st, in a temp file, flushed together
// with the file itself (body_fd; -1 when that is on disk already): both
// reach the disk in one journal commit, and before the lock is taken.
TempFile flushedSidecar(Bucket& bucket, const std::vector<std::string>& segments, const struct stat& st,
                        const std::optional<std::string>& local_mtime, int body_fd, Outcome& error) {
  if (body_fd >= 0) {
    StartWriteback(body_fd);
  }
  std::string failed;
  TempFile sidecar = WriteTempFile(bucket.Tmp.get(), SidecarText(st, local_mtime, JoinServerPath(segments)), failed);
  int err = failed.empty() && body_fd >= 0 ? SyncData(body_fd) : 0;
  if (failed.empty() && err == 0) {
    err = SyncData(sidecar.fd());
  }
  if (!failed.empty() || err != 0) {
    error = {500, failed.empty() ? ErrnoText(err) : failed};
  }
  return sidecar;
}

// Renames from_dir/from_name (a file described by st) into place as the
// object at segments, its sidecar first; the caller holds bucket.Lock.
Outcome commitLocked(Bucket& bucket, const std::vector<std::string>& segments, int from_dir,
                     const std::string& from_name, TempFile& sidecar, bool automkdir, bool overwrite) {
  const Outcome check = CheckFileTarget(bucket, segments, automkdir, overwrite);
  if (check.Status != 200) {
    return check;
  }
  const Parent parent = openParent(bucket, segments, automkdir);
  if (parent.Dir < 0) {
    return failure(parent.Block, parent.Errno);
  }
  if (renameat(bucket.Tmp.get(), sidecar.name().c_str(), bucket.Meta.get(), PathKey(segments).c_str()) != 0) {
    return {500, ErrnoText(errno)};
  }
  sidecar.Committed();
  SyncFolderLater(bucket.Meta.get());
  if (renameat(from_dir, from_name.c_str(), parent.Dir, segments.back().c_str()) != 0) {
    return {500, ErrnoText(errno)};
  }
  forgetFolder(*bucket.Listings, parent.Dir);
  SyncFolderLater(parent.Dir);
  return {};
}

}  // namespace

Outcome CommitFile(Bucket& bucket, const std::vector<std::string>& segments, TempFile& file,
                   const std::optional<std::string>& local_mtime, bool automkdir, bool overwrite) {
  struct stat st {};
  if (fstat(file.fd(), &st) != 0) {
    return {500, ErrnoText(errno)};
  }
  // Flushed before its name is taken, outside the lock: the slow part of a commit.
  Outcome error;
  TempFile sidecar = flushedSidecar(bucket, segments, st, local_mtime, file.fd(), error);
  if (error.Status != 200) {
    return error;
  }
  if (file.Close() != 0) {
    return {500, ErrnoText(errno)};
  }
  std::lock_guard hold(bucket.Lock);
  const Outcome done = commitLocked(bucket, segments, bucket.Tmp.get(), file.name(), sidecar, automkdir, overwrite);
  if (done.Status == 200) {
    file.Committed();
  }
  return done;
}

Outcome CommitStaged(Bucket& bucket, const std::vector<std::string>& segments, int dir_fd,
                     const std::string& name, const std::optional<std::string>& local_mtime, bool automkdir,
                     bool overwrite) {
  struct stat st {};
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return {500, ErrnoText(errno)};
  }
  if (!S_ISREG(st.st_mode)) {
    return {500, ErrnoText(EINVAL)};
  }
  // Its bytes went to disk block by block as they were recorded.
  Outcome error;
  TempFile sidecar = flushedSidecar(bucket, segments, st, local_mtime, -1, error);
  if (error.Status != 200) {
    return error;
  }
  std::lock_guard hold(bucket.Lock);
  return commitLocked(bucket, segments, dir_fd, name, sidecar, automkdir, overwrite);
}

Outcome DeleteObject(Bucket& bucket, const std::vector<std::string>& segments) {
  if (segments.empty()) {
    return {403, "error: the bucket root cannot be deleted"};
  }
  std::lock_guard hold(bucket.Lock);
  const Parent parent = openParent(bucket, segments, false);
  if (parent.Dir < 0) {
    const bool absent = parent.Block == Kind::Missing || parent.Block == Kind::File;
    return absent ? Outcome{404, ""} : failure(parent.Block, parent.Errno);
  }
  const Entry e = statEntry(parent.Dir, segments.back());
  const char* name = segments.back().c_str();
  switch (e.What) {
    case Kind::Missing:
      return {404, ""};
    case Kind::Folder:
      if (unlinkat(parent.Dir, name, AT_REMOVEDIR) != 0) {
        return errno == ENOTEMPTY || errno == EEXIST ? Outcome{409, "error: folder not empty"}
                                                     : Outcome{500, ErrnoText(errno)};
      }
      forgetFolder(*bucket.Listings, parent.Dir);
      bucket.Listings->Forget(keyOf(e.Stat));  // its inode may come back as another folder
      SyncFolderLater(parent.Dir);
      return {};
    case Kind::File:
      if (unlinkat(parent.Dir, name, 0) != 0) {
        return {500, ErrnoText(errno)};
      }
      forgetFolder(*bucket.Listings, parent.Dir);
      SyncFolderLater(parent.Dir);
      unlinkat(bucket.Meta.get(), PathKey(segments).c_str(), 0);
      return {};
    default:
      return failure(e.What, e.Errno);
  }
}

Outcome MakeFolder(Bucket& bucket, const std::vector<std::string>& segments) {
  if (segments.empty()) {
    return {409, kExists};
  }
  std::lock_guard hold(bucket.Lock);
  const Parent parent = openParent(bucket, segments, true);
  if (parent.Dir < 0) {
    return failure(parent.Block, parent.Errno);
  }
  const Entry e = statEntry(parent.Dir, segments.back());
  if (e.What == Kind::Unsafe) {
    return failure(e.What, e.Errno);
  }
  if (mkdirat(parent.Dir, segments.back().c_str(), 0700) != 0) {
    return errno == EEXIST ? Outcome{409, kExists} : failure(Kind::Failed, errno);
  }
  forgetFolder(*bucket.Listings, parent.Dir);
  SyncFolderLater(parent.Dir);
  return {};
}

}  // namespace service
