// Definitions of the engine's process-wide state; one command runs per process.
#include "obxdb/state.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "gtype/gtype.h"
#include "obxdb/local_fs.h"

namespace obxdb {

// Defines the engine's shared transfer state and serves download entries from memory or from a
// list file. In file mode, indexing pulls lines through a read buffer into a sliding window of
// recent entries, so going forward takes one pass over the file. The descriptor must stay open
// while entries are read; the list neither duplicates nor closes it.
std::unordered_map<std::string, int> Uploadlist;
DownloadList Downloadlist;
std::vector<std::int64_t> Downloadlistsize;
std::int64_t Downloadlistoffset = 0;
int fp = -1;
std::int64_t tcount = 0;
std::int64_t scount = 0;

namespace {

// Bytes read from the list file at a time.
constexpr std::size_t ReadBytes = 65536;

}  // namespace

const std::string& DownloadList::operator[](std::size_t i) {
  if (fd_ < 0) return held_[i];
  // Once entry 5000 has been read the window holds 905 to 5000, so asking for 900 starts over at
  // entry 0.
  if (i < first_) restart();
  while (first_ + window_.size() <= i) {
    window_.push_back(nextLine());
    if (window_.size() > KeptBehind) {
      window_.pop_front();
      ++first_;
    }
  }
  return window_[i - first_];
}

void DownloadList::clear() {
  *this = DownloadList();
}

void DownloadList::push_back(std::string entry) {
  held_.push_back(std::move(entry));
  count_ = held_.size();
}

void DownloadList::readFrom(int fd, std::int64_t first_byte, std::size_t count,
                            std::string file_path) {
  // Drops held entries and any earlier file's position before the new source is set.
  clear();
  fd_ = fd;
  first_byte_ = first_byte;
  count_ = count;
  file_path_ = std::move(file_path);
  restart();
}

void DownloadList::restart() {
  window_.clear();
  first_ = 0;
  read_at_ = first_byte_;
  buffer_.clear();
  buffer_pos_ = 0;
}

std::string DownloadList::nextLine() {
  std::string line;
  for (;;) {
    const std::size_t end = buffer_.find('\n', buffer_pos_);
    if (end != std::string::npos) {
      line.append(buffer_, buffer_pos_, end - buffer_pos_);
      buffer_pos_ = end + 1;
      return line;
    }
    // A line may straddle two reads, so its unfinished part is saved before the buffer is
    // overwritten.
    line.append(buffer_, buffer_pos_, std::string::npos);
    buffer_.resize(ReadBytes);
    buffer_pos_ = 0;
    ssize_t n = 0;
    do {
      // pread takes its own offset, leaving the descriptor's file position unmoved.
      n = ::pread(fd_, buffer_.data(), ReadBytes, static_cast<off_t>(read_at_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      gtype::PrintAndExit(gtype::ExitFailure, "Error: read download list cache file %s error:%s\n",
                          file_path_.c_str(), errnoText(errno).c_str());
    }
    // A short read must shrink the buffer, or the search would run into bytes not read from the
    // file.
    buffer_.resize(static_cast<std::size_t>(n));
    read_at_ += n;
    // The entries were counted when the file was read or written; one gone since means the
    // file was changed under this run.
    if (n == 0) {
      gtype::PrintAndExit(gtype::ExitFailure,
                          "Error: read download list cache file %s error:the file ends before "
                          "its last entry\n",
                          file_path_.c_str());
    }
  }
}

}  // namespace obxdb
