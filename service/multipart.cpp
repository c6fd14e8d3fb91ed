// Multipart uploads: one staging file per path, each block written at its offset.
#include "service/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "service/address.h"
#include "service/codec.h"
#include "service/durable.h"

namespace service {

// The blocks of one session being received now; in memory only, since a
// block in flight when kovad stops was never recorded and is sent again.
struct LiveSession {
  struct Sending {
    std::uint64_t Ticket = 0;  // the newest copy of the block; older ones stop writing
    bool Writing = false;      // a write of the newest copy is under way
  };
  std::mutex Lock;
  std::condition_variable Idle;  // some Writing went back to false
  std::map<std::int64_t, Sending> Blocks;
  std::uint64_t Next_ticket = 0;
  // A block's copy ended: a copy of it waiting for that may go on.
  void Ended(std::map<std::int64_t, Sending>::iterator it) {
    Blocks.erase(it);
    Idle.notify_all();
  }
  // Blocks of the session between their header and the end of their answer,
  // copies too: while there are some, an uploader is at work. Read without
  // Lock, under the bucket lock: a completion takes the two the other way round.
  std::atomic<int> Arriving{0};
};

namespace {

constexpr char kNoUpload[] = "error: no multipart upload in progress";
constexpr char kBusy[] =
    "error: another multipart upload of this path is in progress (a block of it is arriving); "
    "try again once it has finished";
constexpr char kMixed[] =
    "error: a block of this multipart upload arrived twice with different bytes, so two uploads of this "
    "path were sending to it; it cannot complete and the file stays as it was; initiate it again";
constexpr char kSessionFile[] = "session";
constexpr char kDataFile[] = "data";
constexpr char kRecordFile[] = "blocks";
// Present once two different copies of one block arrived: the session is void.
constexpr char kMixedFile[] = "mixed";
constexpr char kReceived = 1;

bool isMixed(int dir_fd) {
  struct stat st {};
  return fstatat(dir_fd, kMixedFile, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<Session> readSession(Bucket& bucket, const std::string& key) {
  const UniqueFd dir(openat(bucket.Staging.get(), key.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    return std::nullopt;
  }
  const auto text = ReadSmallFile(dir.get(), kSessionFile);
  return text ? ParseSession(*text) : std::nullopt;
}

// The current session of key and its open directory, read together under
// the bucket lock so that both belong to the same session.
std::optional<Session> openSession(Bucket& bucket, const std::string& key, UniqueFd& dir) {
  std::lock_guard hold(bucket.Lock);
  std::optional<Session> announced = readSession(bucket, key);
  if (announced) {
    dir = UniqueFd(openat(bucket.Staging.get(), key.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir.valid()) {
    announced.reset();
  }
  return announced;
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

// Every holder of a live session keeps the session directory open, so its
// inode cannot be reused for another session while the entry is alive.
std::shared_ptr<LiveSession> liveSessionOf(int dir_fd) {
  static std::mutex lock;
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<LiveSession>> sessions;
  struct stat st {};
  if (fstat(dir_fd, &st) != 0) {
    return nullptr;
  }
  std::lock_guard hold(lock);
  std::erase_if(sessions, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = sessions[{st.st_dev, st.st_ino}];
  auto live = slot.lock();
  if (!live) {
    live = std::make_shared<LiveSession>();
    slot = live;
  }
  return live;
}

bool sameInode(int dir_fd, int parent_fd, const std::string& name) {
  struct stat ours {}, now {};
  return fstat(dir_fd, &ours) == 0 && fstatat(parent_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         ours.st_dev == now.st_dev && ours.st_ino == now.st_ino;
}

// Returns 0 or errno.
int writeAt(int fd, const char* data, std::size_t size, std::int64_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n < 0 ? errno : EIO;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return 0;
}

// The record file holds one byte per block, kReceived once the block's
// bytes are all in the data file, 0 otherwise (as ftruncate leaves it).
int markBlock(int record_fd, std::int64_t index, bool received) {
  const char value = received ? kReceived : 0;
  return writeAt(record_fd, &value, 1, index);
}

// Marks a block received once its bytes are on stable storage, and returns
// once the mark is too: 0 or errno.
int recordDurably(int data_fd, int record_fd, std::int64_t index) {
  int err = SyncData(data_fd);
  if (err == 0) err = markBlock(record_fd, index, true);
  if (err == 0) err = SyncData(record_fd);
  return err;
}

// The first block not recorded as received, or -1 when all are.
std::int64_t firstMissing(int dir_fd, std::int64_t blocks) {
  const UniqueFd record(openat(dir_fd, kRecordFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string marks(static_cast<std::size_t>(blocks), '\0');
  std::size_t got = 0;
  while (record.valid() && got < marks.size()) {
    const ssize_t n = pread(record.get(), marks.data() + got, marks.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  const auto it = std::find_if(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(got),
                               [](char mark) { return mark != kReceived; });
  const auto index = it - marks.begin();
  return static_cast<std::size_t>(index) < marks.size() ? index : -1;
}

// Removes the session open as dir_fd; one started meanwhile stays.
void dropSession(Bucket& bucket, const std::string& key, int dir_fd) {
  std::string old;
  {
    std::lock_guard hold(bucket.Lock);
    if (sameInode(dir_fd, bucket.Staging.get(), key)) {
      old = detachSession(bucket, key);
    }
  }
  if (!old.empty()) {
    RemoveTree(bucket.Tmp.get(), old);
  }
}

Outcome noSessionAnswer(Bucket& bucket, const std::vector<std::string>& segments) {
  // A completion sent again after its answer was lost finds the file done;
  // the client accepts this text when it follows a prefix.
  const Lookup done = LookupObject(bucket, segments, LookupFor::Facts);
  if (done.Status == 200 && !done.Facts.Is_folder) {
    return {400, "error: wrong object type: no multipart upload in progress for this file"};
  }
  return {404, kNoUpload};
}

// Creates name in dir_fd with the given length, all zeros and sparse.
std::string makeSizedFile(int dir_fd, const char* name, std::int64_t length) {
  UniqueFd fd(openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() || ftruncate(fd.get(), length) != 0) {
    return ErrnoText(errno);
  }
  if (const int err = SyncData(fd.get()); err != 0) {
    return ErrnoText(err);
  }
  return fd.close() != 0 ? ErrnoText(errno) : std::string();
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

namespace {

// The new session's files in a fresh directory below tmp; its name, or
// "" with error set.
std::string stageSession(Bucket& bucket, const std::vector<std::string>& segments, const Session& session,
                         UniqueFd& dir, Outcome& error) {
  const std::string fresh = NewTempName();
  if (mkdirat(bucket.Tmp.get(), fresh.c_str(), 0700) != 0) {
    error = {500, ErrnoText(errno)};
    return {};
  }
  dir = UniqueFd(openat(bucket.Tmp.get(), fresh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string failure = dir.valid() ? ReplaceSmallFile(bucket, dir.get(), kSessionFile,
                                                       SessionText(session, JoinServerPath(segments)))
                                    : ErrnoText(errno);
  if (failure.empty()) {
    failure = makeSizedFile(dir.get(), kDataFile, session.Total);
  }
  if (failure.empty()) {
    failure = makeSizedFile(dir.get(), kRecordFile, BlockCount(session.Total));
  }
  if (failure.empty()) {
    SyncFolderLater(dir.get());
  }
  if (!failure.empty()) {
    RemoveTree(bucket.Tmp.get(), fresh);
    // A length the file system cannot hold is the request's fault.
    error = {failure == ErrnoText(EFBIG) ? 413u : 500u, failure};
    return {};
  }
  return fresh;
}

// True while a block of the path's current upload is arriving or being
// answered. A void session is never in progress: nothing more of it is
// taken, and its uploaders are told to start again at once. Caller holds
// the bucket lock.
bool inProgress(Bucket& bucket, const std::string& key) {
  const UniqueFd dir(openat(bucket.Staging.get(), key.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() || isMixed(dir.get())) {
    return false;
  }
  const auto live = liveSessionOf(dir.get());
  if (!live) {
    return false;
  }
  return live->Arriving.load() > 0;
}

}  // namespace

Outcome InitiateUpload(Bucket& bucket, const std::vector<std::string>& segments, const Session& session) {
  const std::string key = PathKey(segments);
  UniqueFd fresh_dir;
  Outcome error;
  const std::string fresh = stageSession(bucket, segments, session, fresh_dir, error);
  if (fresh.empty()) {
    return error;
  }
  std::string old;
  {
    std::lock_guard hold(bucket.Lock);
    const Outcome check = CheckFileTarget(bucket, segments, session.Automkdir, session.Overwrite);
    if (check.Status != 200) {
      RemoveTree(bucket.Tmp.get(), fresh);
      return check;
    }
    if (inProgress(bucket, key)) {
      RemoveTree(bucket.Tmp.get(), fresh);
      return {409, kBusy};
    }
    old = detachSession(bucket, key);
    if (renameat(bucket.Tmp.get(), fresh.c_str(), bucket.Staging.get(), key.c_str()) != 0) {
      error = {500, ErrnoText(errno)};
    } else {
      SyncFolderLater(bucket.Staging.get());
    }
  }
  if (!old.empty()) {
    RemoveTree(bucket.Tmp.get(), old);
  }
  if (error.Status != 200) {
    RemoveTree(bucket.Tmp.get(), fresh);
  }
  return error;
}

namespace {

// The block's length against the announced total; 200 when it fits.
Outcome checkBlockLength(const Session& session, std::int64_t index, std::int64_t length) {
  const std::int64_t expected = BlockLength(session.Total, index);
  if (expected < 0) {
    return {400, "error: block " + std::to_string(index) + " is beyond the announced length " +
                     std::to_string(session.Total)};
  }
  if (length != expected) {
    return {400, "error: block " + std::to_string(index) + " must be " + std::to_string(expected) +
                     " bytes long, not " + std::to_string(length)};
  }
  return {};
}

}  // namespace

std::unique_ptr<BlockWriter> OpenBlock(Bucket& bucket, const std::vector<std::string>& segments,
                                       std::int64_t index, std::int64_t length) {
  auto block = std::make_unique<BlockWriter>();
  const auto announced = openSession(bucket, PathKey(segments), block->dir_);
  if (!announced) {
    block->Refusal = {404, kNoUpload};
    return block;
  }
  block->Refusal = checkBlockLength(*announced, index, length);
  if (block->Refusal.Status != 200) {
    return block;
  }
  if (isMixed(block->dir_.get())) {
    block->Refusal = {409, kMixed};
    return block;
  }
  auto live = liveSessionOf(block->dir_.get());
  if (!live) {
    block->Refusal = {500, ErrnoText(errno)};
    return block;
  }
  std::lock_guard hold(live->Lock);
  // Completion renames the data file away under this lock: a block that
  // finds it gone came after the upload was complete.
  block->data_ = UniqueFd(openat(block->dir_.get(), kDataFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  block->record_ = UniqueFd(openat(block->dir_.get(), kRecordFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!block->data_.valid() || !block->record_.valid()) {
    block->Refusal = errno == ENOENT ? Outcome{404, kNoUpload} : Outcome{500, ErrnoText(errno)};
    return block;
  }
  block->index_ = index;
  block->offset_bytes_ = index * kBlockBytes;
  block->length_ = length;
  char mark = kReceived;
  const bool recorded = pread(block->record_.get(), &mark, 1, index) != 1 || mark == kReceived;
  if (recorded || live->Blocks.contains(index)) {
    std::string error;
    block->copy_ = NewTempFile(bucket, error);
    if (!error.empty()) {
      block->Refusal = {500, error};
      return block;
    }
  } else {
    block->ticket_ = ++live->Next_ticket;
    live->Blocks[index] = {block->ticket_, false};
  }
  ++live->Arriving;
  block->live_ = std::move(live);
  return block;
}

BlockWriter::~BlockWriter() { release(); }

void BlockWriter::release() {
  if (!live_) {
    return;
  }
  // Declared before the lock: when this is the session's last holder, the
  // session (and its mutex) goes only after the mutex is unlocked.
  const std::shared_ptr<LiveSession> live = std::move(live_);
  std::lock_guard hold(live->Lock);
  --live->Arriving;
  const auto it = live->Blocks.find(index_);
  if (ticket_ != 0 && it != live->Blocks.end() && it->second.Ticket == ticket_) {
    live->Ended(it);
  }
}

int BlockWriter::Write(const char* data, std::size_t size) {
  const auto bytes = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size),
                                                                     length_ - written_));
  if (!live_ || superseded_ || bytes == 0) {
    return 0;
  }
  if (copy_.fd() >= 0) {
    const int err = writeAt(copy_.fd(), data, bytes, written_);
    written_ += static_cast<std::int64_t>(bytes);
    return err;
  }
  {
    std::lock_guard hold(live_->Lock);
    const auto it = live_->Blocks.find(index_);
    if (it == live_->Blocks.end() || it->second.Ticket != ticket_) {
      superseded_ = true;
      return 0;
    }
    it->second.Writing = true;
  }
  const int err = writeAt(data_.get(), data, bytes, offset_bytes_ + written_);
  {
    // A copy replacing this block waits for this write, so the entry is
    // still there.
    std::lock_guard hold(live_->Lock);
    live_->Blocks[index_].Writing = false;
  }
  live_->Idle.notify_all();
  written_ += static_cast<std::int64_t>(bytes);
  return err;
}

Outcome BlockWriter::replaceBlock(std::unique_lock<std::mutex>& hold) {
  // A copy waits until the one still arriving (the first, or another copy)
  // has ended: only then is there a recorded copy to compare it with.
  // Taking that one's place unseen would tell two uploads sending one block
  // at once that each was stored.
  live_->Idle.wait(hold, [&] { return !live_->Blocks.contains(index_); });
  // The data file renamed away means the upload was completed meanwhile:
  // the object must not change under its readers.
  struct stat ours {}, now {};
  if (fstat(data_.get(), &ours) != 0 || fstatat(dir_.get(), kDataFile, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      ours.st_ino != now.st_ino) {
    return {404, kNoUpload};
  }
  ticket_ = ++live_->Next_ticket;
  const auto it = live_->Blocks.emplace(index_, LiveSession::Sending{ticket_, false}).first;
  std::string bytes(static_cast<std::size_t>(length_), '\0');
  int err = pread(copy_.fd(), bytes.data(), bytes.size(), 0) == length_ ? 0 : (errno ? errno : EIO);
  if (err == 0) {
    if (Outcome same = compareWithRecorded(bytes); same.Status != 200) {
      live_->Ended(it);
      return same;
    }
  }
  // Unrecorded while it is rewritten: a crash in between leaves it missing.
  if (err == 0) err = markBlock(record_.get(), index_, false);
  if (err == 0) err = writeAt(data_.get(), bytes.data(), bytes.size(), offset_bytes_);
  if (err == 0) err = recordDurably(data_.get(), record_.get(), index_);
  live_->Ended(it);
  return err == 0 ? Outcome{} : Outcome{500, ErrnoText(err)};
}

Outcome StoreBlock(Bucket& bucket, const std::vector<std::string>& segments, BlockWriter& block) {
  if (block.Refusal.Status != 200) {
    return block.Refusal;
  }
  {
    std::lock_guard hold(bucket.Lock);
    if (!sameInode(block.dir_.get(), bucket.Staging.get(), PathKey(segments))) {
      return {404, kNoUpload};  // initiated again while this block arrived
    }
  }
  // Flushed before the lock, so that the other blocks of the upload go on
  // arriving meanwhile; and before the mark, which must never stand for
  // bytes a power cut can take back.
  if (block.copy_.fd() < 0 && !block.superseded_) {
    if (const int err = SyncData(block.data_.get()); err != 0) {
      return {500, ErrnoText(err)};
    }
  }
  std::unique_lock hold(block.live_->Lock);
  if (block.written_ != block.length_ && !block.superseded_) {
    return {500, ErrnoText(EIO)};
  }
  if (block.copy_.fd() >= 0) {
    return block.replaceBlock(hold);
  }
  const auto it = block.live_->Blocks.find(block.index_);
  if (block.superseded_ || it == block.live_->Blocks.end() || it->second.Ticket != block.ticket_) {
    return {};  // a full copy that arrived meanwhile took the block's place and was recorded
  }
  // A block that comes after the session was found void adds nothing to it.
  if (isMixed(block.dir_.get())) {
    block.live_->Ended(it);
    return {409, kMixed};
  }
  int err = markBlock(block.record_.get(), block.index_, true);
  block.live_->Ended(it);
  hold.unlock();
  if (err == 0) {
    err = SyncData(block.record_.get());
  }
  return err == 0 ? Outcome{} : Outcome{500, ErrnoText(err)};
}

// Only a block sent again can differ from itself, and only then are the
// bytes it had read back: the first copy of every block is stored as it
// streams in, with no digest on the way.
Outcome BlockWriter::compareWithRecorded(const std::string& copy) {
  // A copy that comes after the session was found void adds nothing to it.
  if (isMixed(dir_.get())) {
    return {409, kMixed};
  }
  char mark = 0;
  if (pread(record_.get(), &mark, 1, index_) != 1 || mark != kReceived) {
    return {};  // nothing recorded yet: this copy is the block's first whole one
  }
  std::string recorded(copy.size(), '\0');
  errno = 0;
  if (pread(data_.get(), recorded.data(), recorded.size(), offset_bytes_) != static_cast<ssize_t>(recorded.size())) {
    return {500, ErrnoText(errno ? errno : EIO)};
  }
  if (recorded == copy) {
    return {};  // a retry: the same bytes again
  }
  // Blocks carry no upload identifier, so bytes other than the ones this block
  // already had are the only sign that a second upload sends to this session.
  const UniqueFd mixed(openat(dir_.get(), kMixedFile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!mixed.valid()) {
    return {500, ErrnoText(errno)};
  }
  SyncFolderLater(dir_.get());
  return {409, kMixed};
}

Outcome CompleteUpload(Bucket& bucket, const std::vector<std::string>& segments) {
  const std::string key = PathKey(segments);
  UniqueFd dir;
  const auto announced = openSession(bucket, key, dir);
  if (!announced) {
    return noSessionAnswer(bucket, segments);
  }
  const Session& session = *announced;
  struct stat data {};
  if (fstatat(dir.get(), kDataFile, &data, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    // Renamed into place by a completion that stopped before it could
    // drop the session.
    dropSession(bucket, key, dir.get());
    return noSessionAnswer(bucket, segments);
  }
  const auto live = liveSessionOf(dir.get());
  if (!live) {
    return {500, ErrnoText(errno)};
  }
  {
    // Held until the data file is renamed: no block starts writing into
    // the object once it is visible, and one in flight shows as missing.
    std::lock_guard hold(live->Lock);
    // Kept until an initiate replaces it: a session found void stays void for
    // every sender, so none takes it for done.
    if (isMixed(dir.get())) {
      return {409, kMixed};
    }
    if (const std::int64_t missing = firstMissing(dir.get(), BlockCount(session.Total)); missing >= 0) {
      return {400, "error: incomplete multipart upload, missing block " + std::to_string(missing)};
    }
    const Outcome done = CommitStaged(bucket, segments, dir.get(), kDataFile, session.Local_mtime,
                                      session.Automkdir, session.Overwrite);
    if (done.Status != 200) {
      return done;
    }
  }
  dropSession(bucket, key, dir.get());
  return {};
}

}  // namespace service
