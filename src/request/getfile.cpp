// The range read: one inclusive byte range of a server file, answered with 206.
#include "request/request.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "gtype/decimal.h"
#include "request/parse.h"

namespace request {

namespace {

constexpr std::size_t kMaxFileDataInMessage = 1024;
// A Content-Range value is a few dozen bytes; more in a message would only be noise.
constexpr std::size_t kMaxContentRangeInMessage = 256;

// A byte range as a Content-Range names it; Total -1 for "*".
struct ContentRange {
  bool Satisfied = true;  // false for the "bytes */total" form
  std::int64_t First = 0;
  std::int64_t Last = 0;
  std::int64_t Total = -1;
};

std::string_view trimOws(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "bytes first-last/total", "bytes first-last/*" or "bytes */total" (RFC 7233 4.2).
std::optional<ContentRange> parseContentRange(std::string_view value) {
  value = trimOws(value);
  // The unit is matched without regard to case (C locale).
  constexpr std::string_view unit = "bytes ";
  if (!asciiEqualFold(value.substr(0, unit.size()), unit)) {
    return std::nullopt;
  }
  value = trimOws(value.substr(unit.size()));
  std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = value.substr(0, slash);
  std::string_view total = value.substr(slash + 1);
  ContentRange result;
  if (total != "*") {
    std::optional<std::int64_t> parsed = gtype::ParseDecimal<std::int64_t>(total);
    if (!parsed) return std::nullopt;
    result.Total = *parsed;
  }
  if (range == "*") {
    if (result.Total < 0) return std::nullopt;
    result.Satisfied = false;
    return result;
  }
  std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::optional<std::int64_t> first = gtype::ParseDecimal<std::int64_t>(range.substr(0, dash));
  std::optional<std::int64_t> last = gtype::ParseDecimal<std::int64_t>(range.substr(dash + 1));
  if (!first || !last) return std::nullopt;
  result.First = *first;
  result.Last = *last;
  return result;
}

std::string shown(std::string_view content_range) {
  return std::string(content_range.substr(0, kMaxContentRangeInMessage));
}

}  // namespace

std::optional<std::string> checkContentRange(std::string_view content_range,
                                             std::int64_t offset, std::int64_t size,
                                             std::int64_t file_size, std::int64_t body_bytes) {
  const std::int64_t last = offset + size - 1;
  std::optional<ContentRange> range = parseContentRange(content_range);
  // The answer is taken only for a range that starts where it was asked, of the file the
  // HEAD described: a proxy that answers every range with the file's first bytes, or a file
  // that changed in between, would otherwise be written as if it were the right bytes. A
  // range that ends early is a short answer, taken as such, so the next read starts after it.
  bool matches = range && range->Satisfied && range->First == offset && range->Last >= offset &&
                 range->Last <= last && (range->Total < 0 || range->Total > range->Last) &&
                 (range->Total < 0 || file_size < 0 || range->Total == file_size);
  if (!matches) {
    std::string text = "Content-Range:" + shown(content_range) + " does not match the range bytes=" +
                       std::to_string(offset) + "-" + std::to_string(last);
    if (file_size >= 0) text += " of " + std::to_string(file_size) + " bytes";
    return text;
  }
  // A body shorter than the whole range asked is still its first bytes, taken as a short
  // answer. A range that ends early must come with exactly its own bytes: others could not
  // be placed, since the header that says where they belong is then wrong.
  const std::int64_t named = range->Last - range->First + 1;
  if (range->Last < last && body_bytes != named) {
    return "Content-Range:" + shown(content_range) + " names " + std::to_string(named) +
           " bytes, the answer holds " + std::to_string(body_bytes);
  }
  return std::nullopt;
}

ObxError GetFile(const std::string& path, std::int64_t offset, std::int64_t size,
                 std::int64_t file_size, std::string& bytes) {
  bytes.clear();
  // Sent ahead on worker threads, which never end the process.
  std::string url = serviceUrl(path, false);
  Request req;
  if (auto reason = newRequest("GET", url, req)) {
    return errorOf("http new requset error:" + *reason);
  }
  // libcurl's own receive buffer (16 KiB): a 512 KiB one, meant for fewer and larger
  // writes into the body, was no faster for a 64 MiB file on loopback, and every worker
  // that once read a range kept it, 10 MB of a mixed tree download's peak at 64 workers.
  req.Receive_buffer_bytes = 0;
  // RFC 7233 ranges are inclusive at both ends.
  req.Headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-" +
                                        std::to_string(offset + size - 1));
  // Never more than the bytes asked are kept; one more ends the answer.
  req.Data_status = 206;
  req.Data_limit = static_cast<std::size_t>(size);
  DoResult result = ClientDo(req);
  if (!result.Resp) return errorOf("http client do error:" + result.Err);
  Response& resp = *result.Resp;
  if (resp.StatusCode == 404) return errorOf("not found");
  if (resp.StatusCode == 206) {
    const std::string prefix = "http GET " + url + " StatusCode:206 ";
    if (resp.Body_cut) {
      return errorOf(prefix + "answer longer than the " + std::to_string(size) + " bytes asked");
    }
    // Without a Content-Range the answer is taken as the range asked, as it always was.
    const std::string content_range = headerValue(resp, "content-range");
    if (!content_range.empty()) {
      if (auto mismatch = checkContentRange(content_range, offset, size, file_size,
                                            static_cast<std::int64_t>(resp.Body.size()))) {
        return errorOf(prefix + *mismatch);
      }
    }
    bytes = std::move(resp.Body);
    return {};
  }
  // A 200 here means the server ignored the range: taking the whole file as this block
  // would corrupt the download, so it is a failure like any other status. Its body is
  // file data rather than an explanation, so only its start goes into the message.
  std::string_view body = resp.Body;
  if (resp.StatusCode == 200 && body.size() > kMaxFileDataInMessage) {
    body = body.substr(0, kMaxFileDataInMessage);
  }
  return errorOf("http GET " + url + " StatusCode:" + std::to_string(resp.StatusCode) +
                 " body:" + std::string(body));
}

}  // namespace request
