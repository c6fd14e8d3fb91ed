// Multipart uploads: one staging file per path, each block written at its offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/store.h"

namespace service {

// Block k of a multipart upload holds the bytes from k * kBlockBytes on.
inline constexpr std::int64_t kBlockBytes = 1048576;

// What an initiate request announced; kept in the staging directory.
struct Session {
  std::int64_t Total = 0;
  std::optional<std::string> Local_mtime;
  bool Automkdir = false;
  bool Overwrite = false;
  bool operator==(const Session&) const = default;
};

std::string SessionText(const Session& session, const std::string& server_path);
// nullopt when the text is not a session file.
std::optional<Session> ParseSession(std::string_view text);

// Number of blocks of an upload of total bytes.
std::int64_t BlockCount(std::int64_t total);
// The length block index must have, or -1 when the upload has no such block.
std::int64_t BlockLength(std::int64_t total, std::int64_t index);

// Starts a staging session for the path, dropping an older one (409 while a
// block of it is arriving or being answered: the requests carry no upload
// identifier and may all come through one pooled proxy connection, so
// traffic of the upload at this moment is the only sign that its uploader is
// still at work; a void one never counts): the session
// file, a sparse data file of the announced length and an empty record of
// the blocks received.
Outcome InitiateUpload(Bucket& bucket, const std::vector<std::string>& segments, const Session& session);

struct LiveSession;

// One block being received. A block nobody else is sending and not yet
// recorded goes straight into its place in the staging data file; a copy
// of a block already recorded or in flight goes to a temp file first and
// over the block only once it has fully arrived and the copy in flight has
// ended, so a copy that fails never spoils a good one. The copy recorded last counts, but only when it holds
// the bytes recorded for that block since the initiate (a retry): a block
// that comes with other bytes means two uploads are sending to one session,
// which then never completes (409) until an initiate starts it anew.
class BlockWriter {
 public:
  BlockWriter() = default;
  BlockWriter(BlockWriter&&) = delete;
  BlockWriter& operator=(BlockWriter&&) = delete;
  // A block that was not recorded leaves the session as missing.
  ~BlockWriter();

  // Writes the next body bytes at their place; bytes past the block's length
  // are dropped (the length check refuses the block later). Returns 0 or the
  // errno of a failed write.
  int Write(const char* data, std::size_t size);

  // Not 200 when the block is refused before any byte is written.
  Outcome Refusal;

 private:
  friend std::unique_ptr<BlockWriter> OpenBlock(Bucket&, const std::vector<std::string>&, std::int64_t,
                                                std::int64_t);
  friend Outcome StoreBlock(Bucket&, const std::vector<std::string>&, BlockWriter&);
  void release();
  Outcome replaceBlock(std::unique_lock<std::mutex>& hold);
  // 409, and the session void, when the block was recorded before with
  // other bytes than copy; 200 otherwise. Under live_->Lock.
  Outcome compareWithRecorded(const std::string& copy);

  std::shared_ptr<LiveSession> live_;
  UniqueFd dir_;
  UniqueFd data_;
  UniqueFd record_;
  TempFile copy_;  // open for a copy that waits before it replaces the block
  std::int64_t index_ = 0;
  std::int64_t offset_bytes_ = 0;
  std::int64_t length_ = 0;
  std::int64_t written_ = 0;
  std::uint64_t ticket_ = 0;
  bool superseded_ = false;
};

// Prepares to receive block index of the announced length (its own length
// header) before its body arrives; never null, Refusal says why it cannot.
std::unique_ptr<BlockWriter> OpenBlock(Bucket& bucket, const std::vector<std::string>& segments,
                                       std::int64_t index, std::int64_t length);

// Records a block whose body has fully arrived and passed the request's
// checks; until then a copy sent before counts as missing.
Outcome StoreBlock(Bucket& bucket, const std::vector<std::string>& segments, BlockWriter& block);

// Renames the staging data file into place once every block is recorded,
// and ends the session.
Outcome CompleteUpload(Bucket& bucket, const std::vector<std::string>& segments);

}  // namespace service
