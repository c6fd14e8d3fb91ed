// The objects of one bucket on disk: lookups, atomic commits, deletes, folders.
//
// Layout below the data directory DIR, one tree per bucket:
//   DIR/<bucket>/data/<server path>   the objects; a folder is a directory
//   DIR/<bucket>/meta/<md5 of path>   one sidecar per file (see writeSidecar)
//   DIR/<bucket>/staging/<md5 of path>/  one multipart upload in progress (see multipart.h)
//   DIR/<bucket>/tmp/                 bodies being received; emptied at start
// Every path below data/ is opened one component at a time with O_NOFOLLOW,
// so a symbolic link planted there is refused, never followed.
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

#include "service/files.h"
#include "service/folder_cache.h"
#include "service/listing.h"
#include "service/settings.h"
#include "service/unique_fd.h"

namespace service {

struct Bucket {
  std::string Name;
  std::string Password;
  UniqueFd Data;
  UniqueFd Meta;
  UniqueFd Staging;
  UniqueFd Tmp;
  // Held across every check-then-rename of the namespace, never across
  // body transfers, so a slow upload does not stall other requests.
  std::mutex Lock;
  // One for all buckets, so that one budget bounds the names kept.
  FolderCache* Listings = nullptr;
};

// Opens (creating when missing) the bucket's directories below root_fd and
// empties its tmp directory; its listings go through listings, which must
// outlive it. Returns null with error set on failure.
std::unique_ptr<Bucket> OpenBucket(int root_fd, const BucketAccount& account, FolderCache& listings,
                                   std::string& error);

// The answer to a change: 200 with an empty body, or an error status and text.
struct Outcome {
  unsigned Status = 200;
  std::string Body;
  bool operator==(const Outcome&) const = default;
};

struct ObjectFacts {
  bool Is_folder = false;
  std::int64_t Size = 0;
  std::int64_t Write_time = 0;             // seconds since 1970, UTC
  std::optional<std::string> Local_mtime;  // exactly as the uploader sent it
};

// A lookup: Status 200 with the facts, or 404 / 400 / 500 with a body.
// For Reading the object is opened read-only in Fd and Local_mtime is not
// read; for Facts nothing is opened.
struct Lookup {
  unsigned Status = 200;
  std::string Body;
  ObjectFacts Facts;
  UniqueFd Fd;
};
enum class LookupFor { Facts, Reading };
Lookup LookupObject(Bucket& bucket, const std::vector<std::string>& segments, LookupFor purpose);

// The names of the files and folders in an opened folder, sorted by bytes;
// symbolic links and special files are left out. Kept in the bucket's
// listings when the folder takes more than one page of page_size.
SortedNames FolderNames(Bucket& bucket, int folder_fd, std::size_t page_size);

// The listing entry of one name in an opened folder (named by segments, for
// the sidecar); nullopt when it is no longer a file or folder.
std::optional<ListEntry> DescribeEntry(Bucket& bucket, int folder_fd, const std::vector<std::string>& segments,
                                       const std::string& name);

// Creates an empty temp file in the bucket's tmp directory; error set when it cannot.
inline TempFile NewTempFile(Bucket& bucket, std::string& error) { return NewTempFileIn(bucket.Tmp.get(), error); }

// Moves a received file into place as the object at segments, with its
// sidecar. The written file stays in tmp unless the answer is 200.
Outcome CommitFile(Bucket& bucket, const std::vector<std::string>& segments, TempFile& file,
                   const std::optional<std::string>& local_mtime, bool automkdir, bool overwrite);

// CommitFile for a file that was written in place elsewhere below the
// bucket (dir_fd/name), such as a finished multipart upload. The file stays
// where it is unless the answer is 200.
Outcome CommitStaged(Bucket& bucket, const std::vector<std::string>& segments, int dir_fd,
                     const std::string& name, const std::optional<std::string>& local_mtime, bool automkdir,
                     bool overwrite);

// The checks CommitFile makes, without changing anything: the path can take
// a file. Used before a multipart upload starts.
Outcome CheckFileTarget(Bucket& bucket, const std::vector<std::string>& segments,
                        bool automkdir, bool overwrite);

Outcome DeleteObject(Bucket& bucket, const std::vector<std::string>& segments);

// Creates the folder and any missing parents.
Outcome MakeFolder(Bucket& bucket, const std::vector<std::string>& segments);

// The file name used for a server path in meta/ and staging/.
std::string PathKey(const std::vector<std::string>& segments);

// Writes content to a temp file and renames it to dir_fd/name; "" or an error.
inline std::string ReplaceSmallFile(Bucket& bucket, int dir_fd, const std::string& name, std::string_view content) {
  return ReplaceSmallFileVia(bucket.Tmp.get(), dir_fd, name, content);
}

}  // namespace service
