// The four PUT requests that store files: whole-file upload and the three multipart stages.
#include "request/upload.h"

#include <string>

#include "request/digest.h"

namespace request {

namespace {

// The protocol wants the header present with an empty value on every PUT, not left out.
void addEmptyContentType(HeaderList& headers) { headers.emplace_back("content-type", ""); }

// 0 means the file has no time to record, so the header stays away altogether.
void addMtime(HeaderList& headers, std::int64_t mtime) {
  if (mtime != 0) headers.emplace_back("x-kova-meta-local-mtime", std::to_string(mtime));
}

// The service wants hexadecimal here, not the Base64 form of RFC 1864.
void addDigest(HeaderList& headers, std::string_view body, bool md5) {
  if (md5) headers.emplace_back("content-md5", md5Hex(body));
}

// A PUT of the upload stages that end the process on failure, and how it would end it.
// The message names the request ("put", "CreateBigFile"), then the URL, the status and
// the answer's body as received, with no final line feed.
Ending putEnding(const std::string& path, HeaderList headers, const std::string_view* body,
                 const char* what) {
  if (std::optional<Ending> cluster = clusterEnding()) return std::move(*cluster);
  const std::string url = serviceUrl(path, true);
  Request req;
  if (std::optional<std::string> error = newRequest("PUT", url, req)) {
    return Ending{true, "http new requset error:" + *error + "\n", gtype::ExitFailure};
  }
  for (auto& header : headers) req.Headers.push_back(std::move(header));
  if (body != nullptr) {
    req.Body = *body;
    req.Has_body = true;
  }
  DoResult result = ClientDo(req);
  if (!result.Resp) {
    return Ending{true, "http client do error:" + result.Err + "\n", gtype::ExitFailure};
  }
  const Response& resp = *result.Resp;
  if (resp.StatusCode == 200) return {};
  return Ending{true,
                std::string("http ") + what + " " + url +
                    " StatusCode:" + std::to_string(resp.StatusCode) + " body:" + resp.Body,
                gtype::ExitFailure};
}

}  // namespace

HeaderList uploadFileHeaders(std::string_view body, std::int64_t mtime, bool md5) {
  HeaderList headers;
  addEmptyContentType(headers);
  headers.emplace_back("x-kova-automkdir", "true");
  headers.emplace_back("x-kova-overwrite", "true");
  addMtime(headers, mtime);
  addDigest(headers, body, md5);
  return headers;
}

HeaderList createBigFileHeaders(std::int64_t size, std::int64_t mtime) {
  HeaderList headers;
  addEmptyContentType(headers);
  headers.emplace_back("x-kova-automkdir", "true");
  headers.emplace_back("x-kova-overwrite", "true");
  headers.emplace_back("x-kova-multi-disorder", "true");
  headers.emplace_back("x-kova-multi-stage", "initiate");
  headers.emplace_back("x-kova-multi-length", std::to_string(size));
  addMtime(headers, mtime);
  return headers;
}

HeaderList putBlockHeaders(std::string_view body, std::int64_t size, std::int64_t index,
                           bool md5) {
  HeaderList headers;
  addEmptyContentType(headers);
  headers.emplace_back("x-kova-multi-disorder", "true");
  headers.emplace_back("x-kova-multi-stage", "upload");
  headers.emplace_back("x-kova-part-id", std::to_string(index));
  headers.emplace_back("x-kova-multi-length", std::to_string(size));
  addDigest(headers, body, md5);
  return headers;
}

HeaderList completeHeaders() {
  HeaderList headers;
  addEmptyContentType(headers);
  headers.emplace_back("x-kova-multi-disorder", "true");
  headers.emplace_back("x-kova-multi-stage", "complete");
  return headers;
}

bool holdsAfterFirstByte(std::string_view body, std::string_view text) {
  std::size_t at = body.find(text);
  return at != std::string_view::npos && at >= 1;
}

Ending uploadFileAnswer(const std::string& path, std::string_view body, std::int64_t mtime) {
  return putEnding(path, uploadFileHeaders(body, mtime, gtype::GlobalUserInfo.Md5), &body, "put");
}

void UploadFile(const std::string& path, std::string_view body, std::int64_t /*size*/,
                std::int64_t mtime) {
  // The request's length is the body's own; the caller's count travels nowhere.
  applyEnding(uploadFileAnswer(path, body, mtime));
}

Ending createBigFileAnswer(const std::string& path, std::int64_t size, std::int64_t mtime) {
  return putEnding(path, createBigFileHeaders(size, mtime), nullptr, "CreateBigFile");
}

void CreateBigFile(const std::string& path, std::int64_t size, std::int64_t mtime) {
  applyEnding(createBigFileAnswer(path, size, mtime));
}

BlockAnswer putBigFileBlockAnswer(const std::string& path, std::string_view body,
                                  std::int64_t size, std::int64_t index) {
  // Runs on upload workers, which never end the process.
  const std::string url = serviceUrl(path, true);
  Request req;
  if (std::optional<std::string> error = newRequest("PUT", url, req)) {
    return {errorOf("http new requset error:" + *error), {}};
  }
  for (auto& header : putBlockHeaders(body, size, index, gtype::GlobalUserInfo.Md5)) {
    req.Headers.push_back(std::move(header));
  }
  req.Body = body;
  req.Has_body = true;
  DoResult result = ClientDo(req);
  if (!result.Resp) return {errorOf("http client do error:" + result.Err), {}};
  const Response& resp = *result.Resp;
  if (resp.StatusCode == 200) return {};
  // A block sent again after its answer was lost is already stored on the service.
  if (holdsAfterFirstByte(resp.Body, "file or folder already exists")) return {};
  return {errorOf("http PutBigFileBlock " + url + " index:" + std::to_string(index) +
                  " size:" + std::to_string(size) +
                  " StatusCode:" + std::to_string(resp.StatusCode) + " body:" + resp.Body),
          {resp.StatusCode, resp.Body}};
}

ObxError PutBigFileBlock(const std::string& path, std::string_view body, std::int64_t size,
                         std::int64_t index) {
  return putBigFileBlockAnswer(path, body, size, index).Error;
}

CompleteAnswer completePutBigFileAnswer(const std::string& path) {
  if (std::optional<Ending> cluster = clusterEnding()) return {std::move(*cluster), {}};
  const std::string url = serviceUrl(path, true);
  Request req;
  if (std::optional<std::string> error = newRequest("PUT", url, req)) {
    return {Ending{true, "http new requset error:" + *error + "\n", gtype::ExitFailure}, {}};
  }
  for (auto& header : completeHeaders()) req.Headers.push_back(std::move(header));
  DoResult result = ClientDo(req);
  if (!result.Resp) {
    return {Ending{true, "http client do error:" + result.Err + "\n", gtype::ExitFailure}, {}};
  }
  const Response& resp = *result.Resp;
  if (resp.StatusCode == 200) return {};
  // A completion sent again after its answer was lost meets an object that is already whole.
  if (holdsAfterFirstByte(resp.Body, "wrong object type")) return {};
  // No final line feed here; the body goes out as received.
  return {Ending{true,
                 "http CompletePutBigFile " + url + " StatusCode:" +
                     std::to_string(resp.StatusCode) + " body:" + resp.Body,
                 gtype::ExitFailure},
          {resp.StatusCode, resp.Body}};
}

void CompletePutBigFile(const std::string& path) {
  applyEnding(completePutBigFileAnswer(path).Failure);
}

}  // namespace request
