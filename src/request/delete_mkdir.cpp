// The delete and folder-creation requests; both return their failure to the caller and,
// since they may be sent ahead on a worker thread, build their URL with serviceUrl.
#include "request/request.h"

#include <optional>
#include <string>

namespace request {

namespace {

// The failure texts of these two requests name the method and status but not the path.
ObxError statusError(const char* method, const Response& resp) {
  return errorOf(std::string("http ") + method + " StatusCode:" + std::to_string(resp.StatusCode) +
                 " body:" + resp.Body);
}

}  // namespace

ObxError DeleteFile(const std::string& path) {
  const std::string url = serviceUrl(path, true);
  Request req;
  if (std::optional<std::string> build_error = newRequest("DELETE", url, req)) {
    return errorOf("http new requset error:" + *build_error);
  }
  DoResult result = ClientDo(req);
  if (!result.Resp) return errorOf("http client do error:" + result.Err);
  // A path that is already gone counts as deleted.
  if (result.Resp->StatusCode == 200 || result.Resp->StatusCode == 404) return {};
  return statusError("DELETE", *result.Resp);
}

ObxError MkdirFile(const std::string& path) {
  const std::string url = serviceUrl(path, true);
  Request req;
  if (std::optional<std::string> build_error = newRequest("POST", url, req)) {
    return errorOf("http new requset error:" + *build_error);
  }
  req.Headers.emplace_back("folder", "true");
  DoResult result = ClientDo(req);
  if (!result.Resp) return errorOf("http client do error:" + result.Err);
  if (result.Resp->StatusCode == 200) return {};
  return statusError("POST", *result.Resp);
}

}  // namespace request
