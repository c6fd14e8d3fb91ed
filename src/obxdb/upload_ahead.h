// The upload of one file split into what can run ahead on a worker thread (local reads,
// the -u HEAD, the whole-file PUT) and what happens at the file's turn (its printed lines,
// a multipart upload), and the upload walk as a sequence of files read as it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "obxdb/block_upload.h"
#include "obxdb/local_fs.h"
#include "request/request.h"

namespace obxdb {

// How far one file's upload went before anything of it was printed.
struct UploadPrep {
  enum class Kind {
    Skip,  // not uploaded; Notice (maybe empty) is printed at its turn
    Fail,  // Failure ends the process at its turn
    Big,   // over 10 MiB: the multipart upload runs at its turn
    Sent,  // the whole-file PUT was sent; Failure says how it ended
  };
  Kind Stage = Kind::Skip;
  std::string Notice;
  std::string Skip_reason;  // Skip: why, for the run report; "" for a file unchanged
  request::Ending Failure;
  std::string Local_path;
  std::string Server_path;
  std::int64_t Size = 0;
  std::int64_t Mtime = 0;
  std::shared_ptr<EarlyMultipart> Early;  // Big: its multipart upload, when started ahead
};

// The bytes a whole-file PUT sent, for the controller's measure of work.
inline std::int64_t flightBytes(const UploadPrep& prep) {
  return prep.Stage == UploadPrep::Kind::Sent ? prep.Size : 0;
}

// Does everything of the upload of sub_path that prints nothing: the upload decision, the
// local reads and, for a file of at most 10 MiB, the PUT. Safe on any thread.
// With start_big, a file over 10 MiB has its multipart upload started as well
// (startMultipartEarly), to be taken up at its turn.
UploadPrep prepareUpload(const std::string& sub_path, bool start_big = false);

// Prints what the file's upload printed and ends the process where it ended it; runs the
// multipart upload of a large file. Main thread only, at the file's turn.
void finishUpload(const UploadPrep& prep);

// What the walk meets next.
struct WalkStep {
  enum class Kind { File, Notice, Failed, End };
  Kind Step = Kind::End;
  std::string Rel_path;     // File
  std::string Notice;       // Notice: an entry skipped, printed at its turn
  request::Ending Failure;  // Failed: a directory could not be read
};

// The upload walk below one relative path: a directory's files in name order, then each
// sub-directory's whole subtree in turn. Directories are read when the walk reaches them.
struct UploadWalk {
  struct Level {
    std::string Path;
    std::vector<DirEntry> Entries;
    std::size_t Next_entry = 0;
    std::vector<std::string> Sub_dirs;
    std::size_t Next_sub_dir = 0;
  };
  std::string Root;
  bool Started = false;
  std::vector<Level> Levels;
};

// The next file not in Uploadlist, the notice of an entry whose name cannot be sent, a
// directory that cannot be read, or the end.
WalkStep nextWalkStep(UploadWalk& walk);

}  // namespace obxdb
