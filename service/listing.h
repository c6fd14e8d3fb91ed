// Folder listing pages: entry selection, the opaque iterator and the JSON answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

// The iterator of the last page; the client compares it byte for byte.
inline constexpr std::string_view kEndIter = "bmV4dCBpbmRleDpFT0Y=";

struct ListEntry {
  std::string Name;
  std::int64_t Ctime = 0;
  std::int64_t Size = 0;
  bool Is_folder = false;
  bool operator==(const ListEntry&) const = default;
};

// Where a page starts: after the entry named After, or, with At_end, nowhere.
struct PageStart {
  std::string After;
  bool From_first = true;
  bool At_end = false;
  bool operator==(const PageStart&) const = default;
};

// The iterator that continues after the entry named name.
std::string EncodeIter(std::string_view name);

// Reads an x-list-iter value (absent = first page); nullopt when malformed.
std::optional<PageStart> DecodeIter(std::optional<std::string_view> iter);

// The names of one page and the iterator that follows it.
struct PageCut {
  std::vector<std::string> Names;
  std::string Iter;
  bool operator==(const PageCut&) const = default;
};

// Cuts one page from names sorted by bytes. The iterator names the page's
// last entry rather than a position, so it stays valid while the caller
// deletes entries it has already seen.
PageCut SelectPage(const std::vector<std::string>& sorted, const PageStart& start, std::size_t page_size);

struct Page {
  std::vector<ListEntry> Files;
  std::string Iter;
  bool operator==(const Page&) const = default;
};

// {"files":[{"name","ctime","size","type"}...],"iter":...}
std::string PageJson(const Page& page);

}  // namespace service
