// Multipart uploads: a staging directory per path until the blocks are joined.
#pragma once

#include <cstdint>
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

// Starts a staging session for the path, dropping an older one.
Outcome InitiateUpload(Bucket& bucket, const std::vector<std::string>& segments, const Session& session);

// Files one received block (already checked against its own length header)
// into the session; a block sent again replaces the earlier copy.
Outcome StoreBlock(Bucket& bucket, const std::vector<std::string>& segments, std::int64_t index,
                   std::int64_t length, TempFile& block);

// Joins all blocks into the object and ends the session.
Outcome CompleteUpload(Bucket& bucket, const std::vector<std::string>& segments);

}  // namespace service
