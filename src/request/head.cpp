// The metadata request: does a server path exist, its type, size and modification time.
#include "request/request.h"

#include "request/parse.h"

namespace request {

int HeadFile(const std::string& path, gtype::ObxFileInfo& info) {
  info = gtype::ObxFileInfo{};
  std::string url = getUrl(path, false);
  const Response resp = sendOrExit(newRequestOrExit("HEAD", url));
  if (resp.StatusCode == 404) return 0;
  if (resp.StatusCode != 200) {
    gtype::Print("http head %s StatusCode:%ld body:", url.c_str(), resp.StatusCode);
    gtype::PrintBytes(resp.Body);
    gtype::PrintAndExit(gtype::ExitFailure, "\n");
  }

  // The order of the checks decides which message a bad answer gets.
  std::string type = headerValue(resp, "x-kova-file-type");
  if (type.empty())
    gtype::PrintAndExit(gtype::ExitFailure, "http head %s not found x-kova-file-type\n",
                        url.c_str());
  std::string size_text = headerValue(resp, "x-kova-file-size");
  if (size_text.empty())
    gtype::PrintAndExit(gtype::ExitFailure, "http head %s not found x-kova-file-size\n",
                        url.c_str());
  std::optional<std::int64_t> size = parseInt64(size_text);
  if (!size)
    gtype::PrintAndExit(gtype::ExitFailure, "http head %s error x-kova-file-size:%s\n", url.c_str(),
                        size_text.c_str());

  std::int64_t mtime = 0;
  std::string mtime_text = headerValue(resp, "x-kova-meta-local-mtime");
  if (!mtime_text.empty()) {
    std::optional<std::int64_t> parsed = parseInt64(mtime_text);
    if (!parsed)
      gtype::PrintAndExit(gtype::ExitFailure, "http head %s error x-kova-mata-local-mtime:%s\n",
                          url.c_str(), mtime_text.c_str());
    mtime = *parsed;
  }
  if (mtime == 0) {
    std::string date_text = headerValue(resp, "x-kova-file-date");
    if (!date_text.empty()) {
      std::optional<std::int64_t> parsed = parseFileDate(date_text);
      if (!parsed)
        gtype::PrintAndExit(gtype::ExitFailure, "http head %s error x-kova-file-date: %s\n",
                            url.c_str(), date_text.c_str());
      mtime = *parsed;
    }
  }
  info.Ftype = type;
  info.Size = *size;
  info.Local_mtime = mtime;
  return 1;
}

}  // namespace request
