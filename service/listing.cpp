// Folder listing pages: entry selection, the opaque iterator and the JSON answer.
#include "service/listing.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "service/codec.h"

namespace service {

namespace {

// Iterator text before Base64: "after:" and the raw name bytes.
constexpr std::string_view kAfterPrefix = "after:";

}  // namespace

std::string EncodeIter(std::string_view name) {
  std::string plain(kAfterPrefix);
  plain += name;
  return Base64Encode(plain);
}

std::optional<PageStart> DecodeIter(std::optional<std::string_view> iter) {
  PageStart start;
  if (!iter) {
    return start;
  }
  if (*iter == kEndIter) {
    start.At_end = true;
    return start;
  }
  const auto plain = Base64Decode(*iter);
  if (!plain || !plain->starts_with(kAfterPrefix)) {
    return std::nullopt;
  }
  start.After = plain->substr(kAfterPrefix.size());
  start.From_first = false;
  return start;
}

PageCut SelectPage(const std::vector<std::string>& sorted, const PageStart& start, std::size_t page_size) {
  PageCut cut;
  cut.Iter = kEndIter;
  if (start.At_end) {
    return cut;
  }
  const auto first = start.From_first ? sorted.begin() : std::upper_bound(sorted.begin(), sorted.end(), start.After);
  const auto left = static_cast<std::size_t>(sorted.end() - first);
  const auto count = std::min(left, page_size);
  cut.Names.assign(first, first + static_cast<std::ptrdiff_t>(count));
  if (count < left) {
    cut.Iter = EncodeIter(cut.Names.back());
  }
  return cut;
}

std::string PageJson(const Page& page) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& entry : page.Files) {
    files.push_back({{"name", entry.Name},
                     {"ctime", entry.Ctime},
                     {"size", entry.Size},
                     {"type", entry.Is_folder ? "folder" : "file"}});
  }
  const nlohmann::json body = {{"files", std::move(files)}, {"iter", page.Iter}};
  // A name that is not UTF-8 cannot travel in JSON as it is; U+FFFD stands in.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace service
