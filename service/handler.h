// Bucket requests: from a parsed request to the answer, against the store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "service/address.h"
#include "service/header_list.h"
#include "service/folder_cache.h"
#include "service/multipart.h"
#include "service/settings.h"
#include "service/store.h"
#include "service/unique_fd.h"

namespace service {

// The buckets being served and the settings requests read.
struct Catalog {
  Settings Config;
  FolderCache Listings;  // before Buckets, which point to it: it outlives them
  std::map<std::string, std::unique_ptr<Bucket>> Buckets;
};

// A request's address checked against the buckets and its credentials.
// Status is 0 when the request may go on, else the refusal (400 or 403).
struct Resolved {
  Address Where;
  Bucket* Target = nullptr;
  unsigned Status = 0;
  std::string Body;
};
Resolved ResolveRequest(Catalog& catalog, std::string_view host, std::string_view target,
                        std::string_view authorization);

// True when the body of this request is an object or a block to keep; the
// server then has PrepareBody give it a place.
bool KeepsBody(const Resolved& resolved, boost::beast::http::verb method,
               const boost::beast::http::fields& fields);

// A received request body: an object in File, or a block written through
// Block into its upload; neither when the body was not kept. Lost when it
// was to be kept but had no place to go. Md5 is present when it was computed.
struct ReceivedBody {
  TempFile File;
  std::unique_ptr<BlockWriter> Block;
  bool Lost = false;
  std::uint64_t Size = 0;
  std::optional<std::string> Md5;
};

// Gives a body that KeepsBody said to keep its place, before it arrives. A
// block whose headers are unusable gets none; its answer says why.
void PrepareBody(const Resolved& resolved, const boost::beast::http::fields& fields, ReceivedBody& body);

// One answer, its body in memory or as a byte range of an open file.
struct Reply {
  unsigned Status = 200;
  HeaderList Headers;
  std::string Body;
  UniqueFd File;
  std::int64_t File_offset = 0;
  std::int64_t File_length = 0;
};

// An answer with a text body.
Reply TextReply(unsigned status, std::string body);

// Answers a resolved bucket request. With ignore_range a GET of a file
// answers 200 with the whole file whatever Range says.
Reply HandleRequest(Catalog& catalog, const Resolved& resolved, boost::beast::http::verb method,
                    const boost::beast::http::fields& fields, ReceivedBody& body, bool ignore_range);

// How a Range header applies to a file of size bytes. Whole: answer 200
// with the file (no header, or one we do not serve, is ignored as HTTP
// allows); Part: 206 with Length bytes from Offset; Unsatisfiable: 416.
enum class RangeKind { Whole, Part, Unsatisfiable };
struct RangePlan {
  RangeKind Kind = RangeKind::Whole;
  std::int64_t Offset = 0;
  std::int64_t Length = 0;
  bool operator==(const RangePlan&) const = default;
};
RangePlan PlanRange(std::optional<std::string_view> header, std::int64_t size);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC.
std::string UtcStamp(std::int64_t seconds);

}  // namespace service
