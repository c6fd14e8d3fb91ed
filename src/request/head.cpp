// The metadata request: does a server path exist, its type, size and modification time.
#include "request/request.h"

#include "request/parse.h"

namespace request {

namespace {

Ending endingOf(std::string text) { return Ending{true, std::move(text), gtype::ExitFailure}; }

HeadAnswer failed(std::string text) {
  HeadAnswer answer;
  answer.Failure = endingOf(std::move(text));
  return answer;
}

}  // namespace

void applyEnding(const Ending& ending) {
  if (!ending.Ends) return;
  gtype::PrintBytes(ending.Text);
  gtype::Exit(ending.Status);
}

HeadAnswer headFileAnswer(const std::string& path) {
  // Carried to the main thread like any other ending: the settings checks send this HEAD
  // before they look at the cluster themselves, and it prints getUrl's message.
  if (std::optional<Ending> cluster = clusterEnding()) {
    HeadAnswer answer;
    answer.Failure = std::move(*cluster);
    return answer;
  }
  std::string url = serviceUrl(path, false);
  Request req;
  if (auto error = newRequest("HEAD", url, req)) {
    return failed("http new requset error:" + *error + "\n");
  }
  DoResult result = ClientDo(req);
  if (!result.Resp) return failed("http client do error:" + result.Err + "\n");
  const Response& resp = *result.Resp;
  HeadAnswer answer;
  if (resp.StatusCode == 404) return answer;
  if (resp.StatusCode != 200) {
    return failed("http head " + url + " StatusCode:" + std::to_string(resp.StatusCode) +
                  " body:" + resp.Body + "\n");
  }

  // The order of the checks decides which message a bad answer gets.
  std::string type = headerValue(resp, "x-kova-file-type");
  if (type.empty()) return failed("http head " + url + " not found x-kova-file-type\n");
  std::string size_text = headerValue(resp, "x-kova-file-size");
  if (size_text.empty()) return failed("http head " + url + " not found x-kova-file-size\n");
  std::optional<std::int64_t> size = parseInt64(size_text);
  if (!size) return failed("http head " + url + " error x-kova-file-size:" + size_text + "\n");

  std::int64_t mtime = 0;
  std::string mtime_text = headerValue(resp, "x-kova-meta-local-mtime");
  if (!mtime_text.empty()) {
    std::optional<std::int64_t> parsed = parseInt64(mtime_text);
    if (!parsed) {
      return failed("http head " + url + " error x-kova-mata-local-mtime:" + mtime_text + "\n");
    }
    mtime = *parsed;
  }
  if (mtime == 0) {
    std::string date_text = headerValue(resp, "x-kova-file-date");
    if (!date_text.empty()) {
      std::optional<std::int64_t> parsed = parseFileDate(date_text);
      if (!parsed) {
        return failed("http head " + url + " error x-kova-file-date: " + date_text + "\n");
      }
      mtime = *parsed;
    }
  }
  answer.Found = 1;
  answer.Info.Ftype = type;
  answer.Info.Size = *size;
  answer.Info.Local_mtime = mtime;
  return answer;
}

int takeHeadAnswer(const HeadAnswer& answer, gtype::ObxFileInfo& info) {
  applyEnding(answer.Failure);
  info = answer.Info;
  return answer.Found;
}

int HeadFile(const std::string& path, gtype::ObxFileInfo& info) {
  return takeHeadAnswer(headFileAnswer(path), info);
}

}  // namespace request
