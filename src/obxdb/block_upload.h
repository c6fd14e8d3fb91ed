// Multipart upload of files over 10 MiB by five workers, with the block cache file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtype/gtype.h"
#include "obxdb/ahead_window.h"
#include "request/request.h"

namespace obxdb {

using gtype::BlockSize;
inline constexpr std::int64_t BigFileThreshold = 10485760;

// Upload workers of one large file unless set otherwise, and the most the setting accepts.
inline constexpr int WorkerCount = 5;
inline constexpr int MaxMultipartWorkers = 32;

// The workers of one multipart upload: the environment variable OBXTOOL_MULTIPART_WORKERS
// when it holds a whole number from 1 to MaxMultipartWorkers, else the build setting of that
// name (WorkerCount unless the build changed it).
int multipartWorkers();

// States of one block in the shared table; stored as int in atomics.
enum BlockState : int {
  block_waiting = 0,   // not sent yet, free for any worker to claim
  block_claimed = 1,   // a worker is sending it
  block_uploaded = 2,  // sent in this run; the coordinator records it in the cache file
  block_resumed = 3,   // recorded by an earlier run; nobody sends it
};

// Number of blocks that hold size bytes (size >= 0).
std::int64_t blockCount(std::int64_t size);

// Bytes of block index of a file of size bytes: BlockSize for all but the last block.
std::int64_t blockLength(std::int64_t index, std::int64_t size);

// What a block cache file says about a file of max_index blocks.
struct BlockCache {
  std::vector<std::int64_t> Blocks;  // valid block numbers, each once, in file order
  bool Fits = true;  // false when a number names a block the file does not have
  bool operator==(const BlockCache&) const = default;
};

// Splits the cache content at spaces. Pieces that are not plain decimal numbers are damage
// and ignored; a number at or past max_index clears Fits (the file was replaced).
BlockCache parseBlockCache(std::string_view content, std::int64_t max_index);

// "upload file %s bytes:%d/%d [%d%%]" with the truncated percentage; size > 0.
std::string progressText(const std::string& local_path, std::int64_t uploadsize,
                         std::int64_t size);

// Redraws the progress line over progress (the text printed last) and returns the new
// text; prints nothing and returns "" under -q.
std::string printProgress(const std::string& progress, const std::string& local_path,
                          std::int64_t uploadsize, std::int64_t size);

// Lets the coordinator wake as soon as a worker finishes or gives up on a block instead of
// at its next half-second redraw: a file just over 10 MiB is sent in a few milliseconds.
struct BlockWake {
  std::mutex mux;
  std::condition_variable changed;
  std::uint64_t events = 0;
};

// Tells the coordinator that a block's state or nostop changed.
void notifyBlockEvent(BlockWake& wake);

// Everything the coordinator and the workers of one multipart upload share.
// Locking: mux guards the step from block_waiting to block_claimed (so no two workers
// claim one block) and keeps uploadsize and the step to block_uploaded together; the
// entries of indexs, uploadsize and nostop are atomics that the coordinator reads without
// mux; wake.mux guards wake.events only. The paths and sizes are fixed before any worker
// starts.
struct MultipartState {
  std::string local_path;
  std::string server_path;
  std::int64_t size = 0;
  std::int64_t max_index = 0;
  std::vector<std::atomic<int>> indexs;  // one BlockState per block
  std::mutex mux;
  std::atomic<std::int64_t> uploadsize{0};  // bytes resumed or sent so far
  std::atomic<int> nostop{WorkerCount};     // 0 once a worker gave up: all stop; set to
                                            // multipartWorkers() before they start
  BlockWake wake;
  // Set by a worker whose block the service refused as part of a void upload: the block
  // cache is emptied before the run ends, so the next run initiates anew.
  std::atomic<bool> void_upload{false};
  // A worker whose part is done waits here until the coordinator joins it: a thread that
  // ended unjoined when an interrupt ends the process is a leak to ThreadSanitizer, and one
  // still running is not.
  std::mutex end_mux;
  std::condition_variable end_cv;
  bool joining = false;
  // True while the upload runs ahead of its file's turn (startMultipartEarly): a worker
  // that gives up keeps its message in held_messages instead of printing it, since the
  // lines of the files before this one are not all out. held_mux guards both.
  std::mutex held_mux;
  bool held = false;
  std::vector<std::string> held_messages;
  // The messages held until the turn, printed by the coordinator where a worker that gave
  // up meanwhile would have printed its own. Coordinator only.
  std::vector<std::string> turn_messages;
};

// A multipart upload started before its file's turn: initiated, its workers sending blocks,
// nothing printed and no block cache written until the turn, when uploadBigFile takes it
// up as its own. Dropped untaken (the run ended first), it stops its workers unheard.
struct EarlyMultipart {
  std::shared_ptr<MultipartState> State;
  request::Ending Initiate;  // how the initiate failed, printed at the turn
  std::vector<std::thread> Workers;
  BudgetShare Share;  // the workers' block buffers, out of the command's budget
  EarlyMultipart() = default;
  EarlyMultipart(const EarlyMultipart&) = delete;
  EarlyMultipart& operator=(const EarlyMultipart&) = delete;
  ~EarlyMultipart();
};

// Starts the multipart upload of a file over 10 MiB ahead of its turn, from a worker
// thread: nullptr, starting nothing, when its block cache file holds blocks of an earlier
// run (the turn resumes it as described), when the command's budget lacks the workers'
// buffers, or in a dry run.
std::shared_ptr<EarlyMultipart> startMultipartEarly(const std::string& local_path,
                                                    const std::string& server_path,
                                                    std::int64_t size, std::int64_t mtime);

// One upload worker: claims waiting blocks under mux and sends them until none is left or
// nostop drops to 0. On a failure it stores 0 in nostop, waits a second and prints why.
void uploadBigFileBlock(MultipartState& state);

// Uploads one large file; returns after completion, ends the process when it stops early.
// A block cache file beside the file lets a later run send only the missing blocks.
// With early (started by startMultipartEarly), its initiate and blocks are taken up here:
// the first progress line, the block cache and every message come as though they were
// sent now.
void uploadBigFile(const std::string& local_path, const std::string& server_path,
                   std::int64_t size, std::int64_t mtime,
                   std::shared_ptr<EarlyMultipart> early = nullptr);

}  // namespace obxdb
