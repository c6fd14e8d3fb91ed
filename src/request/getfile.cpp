// The range read: one inclusive byte range of a server file, answered with 206.
#include "request/request.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace request {

namespace {
constexpr std::size_t kMaxFileDataInMessage = 1024;
}  // namespace

ObxError GetFile(const std::string& path, std::int64_t offset, std::int64_t size,
                 std::string& bytes) {
  bytes.clear();
  std::string url = getUrl(path, false);
  Request req;
  if (auto reason = newRequest("GET", url, req)) {
    return errorOf("http new requset error:" + *reason);
  }
  // A range is up to 1 MiB: a larger receive buffer means fewer, larger writes into it.
  req.Receive_buffer_bytes = 512 * 1024;
  // RFC 7233 ranges are inclusive at both ends.
  req.Headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-" +
                                        std::to_string(offset + size - 1));
  DoResult result = ClientDo(req);
  if (!result.Resp) return errorOf("http client do error:" + result.Err);
  Response& resp = *result.Resp;
  if (resp.StatusCode == 404) return errorOf("not found");
  if (resp.StatusCode == 206) {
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
