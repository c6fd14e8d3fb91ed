// Bucket requests: from a parsed request to the answer, against the store.
#include "service/handler.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "service/codec.h"
#include "service/listing.h"
#include "service/multipart.h"

namespace service {

namespace {

namespace http = boost::beast::http;

// An absent header gives nullopt, a header sent with no value gives an empty view, and callers
// tell the two apart. The view points into fields, so it must not outlive them.
std::optional<std::string_view> header(const http::fields& fields, std::string_view name) {
  const auto it = fields.find(name);
  if (it == fields.end()) {
    return std::nullopt;
  }
  return it->value();
}

bool isTrue(const http::fields& fields, std::string_view name) {
  const auto value = header(fields, name);
  // The header value is a view without a terminating zero, so it is copied into a string before
  // strcasecmp reads it. "TRUE" counts as true; "1", "yes" and an absent header do not.
  return value && strcasecmp(std::string(*value).c_str(), "true") == 0;
}

Reply fromOutcome(const Outcome& outcome) { return TextReply(outcome.Status, outcome.Body); }

Reply headObject(Bucket& bucket, const std::vector<std::string>& segments) {
  const Lookup found = LookupObject(bucket, segments, LookupFor::Facts);
  if (found.Status != 200) {
    // The 404 text is left empty, which also makes TextReply leave out Content-Type; other
    // failures keep the text the lookup gave.
    return TextReply(found.Status, found.Status == 404 ? "" : found.Body);
  }
  Reply reply;
  reply.Headers = {{"x-kova-file-type", found.Facts.Is_folder ? "folder" : "file"},
                   {"x-kova-file-size", std::to_string(found.Facts.Size)}};
  if (found.Facts.Local_mtime) {
    reply.Headers.emplace_back("x-kova-meta-local-mtime", *found.Facts.Local_mtime);
  }
  reply.Headers.emplace_back("x-kova-file-date", UtcStamp(found.Facts.Write_time));
  return reply;
}

Reply listFolder(Catalog& catalog, Bucket& bucket, const std::vector<std::string>& segments, int folder_fd,
                 const http::fields& fields) {
  // The iterator is decoded before the folder is read, so a malformed one costs no read. An absent
  // header decodes to the first page.
  const auto start = DecodeIter(header(fields, "x-list-iter"));
  if (!start) {
    return TextReply(400, "error: bad x-list-iter");
  }
  // A page costs its own entries, not the folder's: after the first page
  // the sorted names come from the listings kept, and only the page's
  // entries are stat'ed.
  const auto page_size = static_cast<std::size_t>(catalog.Config.Page_size);
  // This shared pointer keeps the list alive for the whole function, even if the cache drops the
  // folder while the page is being built.
  const SortedNames names = FolderNames(bucket, folder_fd, page_size);
  const PageCut cut = SelectPage(*names, *start, page_size);
  Page page;
  page.Iter = cut.Iter;
  for (const auto& name : cut.Names) {
    // A name for which no entry comes back is left out, while the iterator was already fixed by
    // the cut. A page can therefore hold fewer entries than page_size without being the last: with
    // a page size of 3 and one name skipped, two files go out with an iterator that still
    // continues. Only the iterator marks the end.
    if (auto entry = DescribeEntry(bucket, folder_fd, segments, name)) {
      page.Files.push_back(std::move(*entry));
    }
  }
  Reply reply = TextReply(200, PageJson(page));
  // Assigned rather than appended, so that it replaces the text/plain type TextReply has set;
  // appending would send two Content-Type fields.
  reply.Headers = {{"Content-Type", "application/json"}};
  return reply;
}

Reply getObject(Catalog& catalog, Bucket& bucket, const std::vector<std::string>& segments,
                const http::fields& fields, bool ignore_range) {
  Lookup found = LookupObject(bucket, segments, LookupFor::Reading);
  if (found.Status != 200) {
    return TextReply(found.Status, found.Status == 404 ? "error: not found" : found.Body);
  }
  // Folders branch off before Range is looked at, so a listing is never cut by a Range header.
  if (found.Facts.Is_folder) {
    return listFolder(catalog, bucket, segments, found.Fd.get(), fields);
  }
  const std::int64_t size = found.Facts.Size;
  const RangePlan plan = PlanRange(ignore_range ? std::nullopt : header(fields, "Range"), size);
  if (plan.Kind == RangeKind::Unsatisfiable) {
    Reply reply = TextReply(416, "error: range not satisfiable");
    reply.Headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return reply;
  }
  Reply reply;
  reply.Headers = {{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};
  // The descriptor moves into the reply, which keeps the file open until the body is sent. From
  // here on only found.Facts may be used, not found.Fd.
  reply.File = std::move(found.Fd);
  reply.File_length = size;
  if (plan.Kind == RangeKind::Part) {
    reply.Status = 206;
    reply.File_offset = plan.Offset;
    reply.File_length = plan.Length;
    // Content-Range names the last byte inclusively, hence the minus one: offset 2 and length 3 in
    // a file of 10 bytes give "bytes 2-4/10".
    reply.Headers.emplace_back("Content-Range", "bytes " + std::to_string(plan.Offset) + "-" +
                                                    std::to_string(plan.Offset + plan.Length - 1) + "/" +
                                                    std::to_string(size));
  }
  reply.Headers.emplace_back("x-kova-file-date", UtcStamp(found.Facts.Write_time));
  return reply;
}

// Absent, unparsable and negative values all come back as nullopt, so callers can give one answer
// for all three. Zero is accepted.
std::optional<std::int64_t> nonNegative(const http::fields& fields, std::string_view name) {
  const auto value = header(fields, name);
  const auto number = value ? ParseDecimal(*value) : std::nullopt;
  return number && *number >= 0 ? number : std::nullopt;
}

// The headers every upload may carry; Refusal is not 200 when one is malformed.
struct UploadHeaders {
  Reply Refusal;
  std::optional<std::string> Local_mtime;
  bool Automkdir = false;
  bool Overwrite = false;
};
UploadHeaders uploadHeaders(const http::fields& fields, const ReceivedBody& body) {
  UploadHeaders read;
  if (const auto digest = header(fields, "Content-MD5")) {
    // The form is checked first, so that a digest in upper case is reported as malformed and not
    // as a mismatch. An Md5 that was not computed compares unequal to any digest, so the body's
    // digest has to be filled in before this runs whenever the header is present.
    if (!IsLowerHex32(*digest)) {
      read.Refusal = TextReply(400, "error: Content-MD5 malformed, want 32 lower-case hex digits");
    } else if (body.Md5 != *digest) {
      read.Refusal = TextReply(400, "error: Content-MD5 mismatch");
    }
  }
  if (const auto mtime = header(fields, "x-kova-meta-local-mtime")) {
    // The first refusal wins: a bad mtime does not overwrite a digest error found above.
    if (!ParseDecimal(*mtime) && read.Refusal.Status == 200) {
      read.Refusal = TextReply(400, "error: bad x-kova-meta-local-mtime");
    }
    read.Local_mtime = std::string(*mtime);
  }
  read.Automkdir = isTrue(fields, "x-kova-automkdir");
  read.Overwrite = isTrue(fields, "x-kova-overwrite");
  return read;
}

Reply initiate(Catalog& catalog, Bucket& bucket, const std::vector<std::string>& segments,
               const http::fields& fields, const UploadHeaders& given) {
  const auto total = nonNegative(fields, "x-kova-multi-length");
  if (!total) {
    return TextReply(400, "error: bad x-kova-multi-length");
  }
  // A length equal to the limit is still accepted. This is the announced length of the whole file,
  // checked before any staging file is made.
  if (*total > catalog.Config.Max_object_bytes) {
    return TextReply(413, "error: x-kova-multi-length " + std::to_string(*total) +
                              " is more than the largest object this service takes, " +
                              std::to_string(catalog.Config.Max_object_bytes) + " bytes");
  }
  return fromOutcome(
      InitiateUpload(bucket, segments, {*total, given.Local_mtime, given.Automkdir, given.Overwrite}));
}

Reply uploadBlock(Bucket& bucket, const std::vector<std::string>& segments, const http::fields& fields,
                  ReceivedBody& body) {
  // PrepareBody parsed these same two headers and opened no block if either was unusable. They are
  // checked again here, ahead of body.Block, so that the client gets the 400 naming them and not
  // the 500 below.
  const auto index = nonNegative(fields, "x-kova-part-id");
  const auto length = nonNegative(fields, "x-kova-multi-length");
  if (!index || !length) {
    return TextReply(400, "error: bad x-kova-part-id or x-kova-multi-length");
  }
  // The cast cannot change the value, since nonNegative has ruled out negative numbers.
  if (static_cast<std::uint64_t>(*length) != body.Size) {
    return TextReply(400, "error: x-kova-multi-length " + std::to_string(*length) +
                              " differs from the body length " + std::to_string(body.Size));
  }
  if (!body.Block) {
    return TextReply(500, ErrnoText(EIO));
  }
  // The block already carries its index and offset from OpenBlock, and any refusal met there,
  // which StoreBlock returns first.
  return fromOutcome(StoreBlock(bucket, segments, *body.Block));
}

Reply putObject(Catalog& catalog, Bucket& bucket, const std::vector<std::string>& segments,
                const http::fields& fields, ReceivedBody& body) {
  // Runs before the stage is chosen, so a block with a wrong digest is refused before StoreBlock
  // can mark it received; it stays missing and can be sent again.
  UploadHeaders given = uploadHeaders(fields, body);
  if (given.Refusal.Status != 200) {
    // A member of a local variable is not moved implicitly on return, so the move is spelled out.
    return std::move(given.Refusal);
  }
  const auto stage = header(fields, "x-kova-multi-stage");
  if (!stage) {
    return fromOutcome(CommitFile(bucket, segments, body.File, given.Local_mtime, given.Automkdir, given.Overwrite));
  }
  if (*stage == "initiate") {
    return initiate(catalog, bucket, segments, fields, given);
  }
  if (*stage == "upload") {
    return uploadBlock(bucket, segments, fields, body);
  }
  if (*stage == "complete") {
    return fromOutcome(CompleteUpload(bucket, segments));
  }
  return TextReply(400, "error: unknown x-kova-multi-stage \"" + std::string(*stage) + "\"");
}

// A name that is not UTF-8 would come back changed in a listing, which is
// JSON: it is never stored.
bool storableName(const std::vector<std::string>& segments) {
  return std::all_of(segments.begin(), segments.end(), [](const std::string& s) { return IsValidUtf8(s); });
}

Reply notAllowed(UrlShape shape) {
  Reply reply = TextReply(405, "error: method not allowed here");
  // The list depends on the address shape and has to match the methods HandleRequest takes for it;
  // change both together.
  reply.Headers.emplace_back("Allow", shape == UrlShape::Data ? "GET, HEAD" : "PUT, POST, DELETE");
  return reply;
}

}  // namespace

// An empty body gets no Content-Type. Callers with another type must replace Headers rather than
// add to them, as listFolder does.
Reply TextReply(unsigned status, std::string body) {
  Reply reply;
  reply.Status = status;
  reply.Body = std::move(body);
  if (!reply.Body.empty()) {
    reply.Headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  }
  return reply;
}

Resolved ResolveRequest(Catalog& catalog, std::string_view host, std::string_view target,
                        std::string_view authorization) {
  Resolved resolved;
  resolved.Where = ParseAddress(host, target, catalog.Config.Service_host);
  if (!resolved.Where.Error.empty()) {
    resolved.Status = 400;
    resolved.Body = resolved.Where.Error;
    return resolved;
  }
  const auto it = catalog.Buckets.find(resolved.Where.Bucket);
  const BasicCredentials credentials = ParseBasicAuth(authorization);
  // The order matters: the end() test comes first because the later ones dereference the iterator.
  // The user name must equal the bucket name, and an unknown bucket gets the same 403 as a wrong
  // password.
  if (it == catalog.Buckets.end() || !credentials.Present || credentials.User != it->first ||
      credentials.Password != it->second->Password) {
    resolved.Status = 403;
    resolved.Body = "Forbidden: bad bucket credentials";
    return resolved;
  }
  // Borrowed from the catalog, which owns the bucket; the Bucket entry must stay in place while
  // the request is being handled.
  resolved.Target = it->second.get();
  return resolved;
}

bool KeepsBody(const Resolved& resolved, http::verb method, const http::fields& fields) {
  if (resolved.Status != 0 || method != http::verb::put || resolved.Where.Shape != UrlShape::Management) {
    return false;
  }
  const auto stage = header(fields, "x-kova-multi-stage");
  // No stage means a whole file. "initiate" and "complete" work from headers alone, and an unknown
  // stage is refused later by putObject, so their bodies need no place.
  return !stage || *stage == "upload";
}

// Call it only after KeepsBody returned true: that guarantees a non-null Target, and that a stage
// header, if present, says "upload".
void PrepareBody(const Resolved& resolved, const http::fields& fields, ReceivedBody& body) {
  Bucket& bucket = *resolved.Target;
  if (header(fields, "x-kova-multi-stage")) {
    // Written straight into the upload's data file: a block costs one write.
    const auto index = nonNegative(fields, "x-kova-part-id");
    const auto length = nonNegative(fields, "x-kova-multi-length");
    if (index && length) {
      // OpenBlock returns a writer even when it refuses, for instance because no upload was
      // announced; the reason travels in the writer until StoreBlock answers with it.
      body.Block = OpenBlock(bucket, resolved.Where.Segments, *index, *length);
    }
    return;
  }
  std::string error;
  body.File = NewTempFile(bucket, error);
  body.Lost = !error.empty();
}

Reply HandleRequest(Catalog& catalog, const Resolved& resolved, http::verb method, const http::fields& fields,
                    ReceivedBody& body, bool ignore_range) {
  // This test has to come first, because Target is null in a refused request and is dereferenced
  // next.
  if (resolved.Status != 0) {
    return TextReply(resolved.Status, resolved.Body);
  }
  Bucket& bucket = *resolved.Target;
  const auto& segments = resolved.Where.Segments;
  if (resolved.Where.Shape == UrlShape::Data) {
    switch (method) {
      case http::verb::head:
        return headObject(bucket, segments);
      case http::verb::get:
        return getObject(catalog, bucket, segments, fields, ignore_range);
      default:
        return notAllowed(UrlShape::Data);
    }
  }
  // DELETE is not held to this rule, since it adds no name to the store.
  if ((method == http::verb::put || method == http::verb::post) && !storableName(segments)) {
    return TextReply(400, "error: path is not valid UTF-8; names are stored only as UTF-8");
  }
  switch (method) {
    case http::verb::put:
      return putObject(catalog, bucket, segments, fields, body);
    case http::verb::delete_:
      return fromOutcome(DeleteObject(bucket, segments));
    case http::verb::post:
      if (!isTrue(fields, "folder")) {
        return TextReply(400, "error: POST wants the header folder: true");
      }
      return fromOutcome(MakeFolder(bucket, segments));
    default:
      return notAllowed(UrlShape::Management);
  }
}

RangePlan PlanRange(std::optional<std::string_view> header_value, std::int64_t size) {
  RangePlan plan;
  // An empty file has no byte a range could name, so any Range on it yields the whole, empty file
  // with 200.
  if (!header_value || !header_value->starts_with("bytes=") || size == 0) {
    return plan;
  }
  const std::string_view ranges = header_value->substr(6);
  const auto dash = ranges.find('-');
  // A list such as "0-1,5-6" is not served in parts; it falls back to the whole file.
  if (dash == std::string_view::npos || ranges.find(',') != std::string_view::npos) {
    return plan;
  }
  const std::string_view first_text = ranges.substr(0, dash);
  const std::string_view last_text = ranges.substr(dash + 1);
  // Signs are refused explicitly: "5--3" splits at the first dash and leaves "-3" as the last
  // position, which must count as malformed and not as a number.
  auto digits = [](std::string_view t) -> std::optional<std::int64_t> {
    if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
    return ParseDecimal(t);
  };
  const auto first = digits(first_text);
  const auto last = digits(last_text);
  if (first_text.empty()) {  // suffix form: the last N bytes
    if (!last) return plan;
    if (*last == 0) return {RangeKind::Unsatisfiable, 0, 0};
    // A suffix longer than the file is cut to its size: "bytes=-500" on 200 bytes gives offset 0
    // and length 200.
    const std::int64_t length = std::min(*last, size);
    return {RangeKind::Part, size - length, length};
  }
  // Malformed or reversed positions, such as "x-5" or "5-2", leave the plan at Whole. An empty
  // last position is valid and means up to the end.
  if (!first || (!last_text.empty() && (!last || *last < *first))) {
    return plan;
  }
  if (*first >= size) {
    return {RangeKind::Unsatisfiable, 0, 0};
  }
  // Both ends are inclusive and the last one is cut to the file: "bytes=2-99" on 10 bytes gives
  // end 9, so offset 2 and length 8. The check above guarantees that end is not below first.
  const std::int64_t end = last ? std::min(*last, size - 1) : size - 1;
  return {RangeKind::Part, *first, end - *first + 1};
}

std::string UtcStamp(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r fills the local tm rather than a shared static one, so several threads can format
  // times at once. For 0 seconds the result is "1970-01-01T00:00:00Z".
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace service
