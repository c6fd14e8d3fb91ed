// The list command: one server folder page by page, with the totals line.
#include "obxdb/listing.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <utility>

#include "gtype/gtype.h"
#include "obxdb/paths.h"
#include "obxdb/server_walk.h"
#include "request/request.h"

namespace obxdb {

namespace {

constexpr std::size_t SizeFieldBytes = 10;

struct Totals {
  std::int64_t num_files = 0;
  std::int64_t num_dirs = 0;
  std::int64_t mum_spaces = 0;
};

// Sizes come from the service; a sum past the 64-bit range stops at its end instead of
// wrapping round.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// One output line of an entry; built as bytes because the size column holds NUL bytes
// and names may hold any byte.
std::string entryLine(const gtype::ObxListFileNode& node) {
  std::string line = localDateText(node.Ctime);
  if (node.Type == "folder") {
    line += "   <DIR>   ";
    line += sizeField(formatFileSize(node.Size));
    line += ' ';
    line += node.Name;
  } else {
    line += "           ";
    line += sizeField(formatFileSize(node.Size));
    line += ' ';
    line += node.Name;
    line += "      ";
    line += node.Type;
  }
  line += '\n';
  return line;
}

void printEntry(const gtype::ObxListFileNode& node, Totals& totals) {
  gtype::PrintBytes(entryLine(node));
  if (node.Type == "folder") {
    ++totals.num_dirs;
  } else {
    ++totals.num_files;
  }
  totals.mum_spaces = saturatingAdd(totals.mum_spaces, node.Size);
}

}  // namespace

std::string formatFileSize(std::int64_t fileSize) {
  char text[64];
  if (fileSize < 1024) {
    std::snprintf(text, sizeof text, "%lldB", static_cast<long long>(fileSize));
    return text;
  }
  struct Unit {
    std::int64_t below;
    double scale;
    const char* format;
  };
  static constexpr Unit units[] = {
      {std::int64_t{1} << 20, 0x1p-10, "%.2fKB"},
      {std::int64_t{1} << 30, 0x1p-20, "%.2fMB"},
      {std::int64_t{1} << 40, 0x1p-30, "%.2fGB"},
      {std::int64_t{1} << 50, 0x1p-40, "%.2fTB"},
  };
  // No PB step: from 2^50 on the count is divided by 2^50 and called EB.
  Unit unit{0, 0x1p-50, "%.2fEB"};
  for (const Unit& candidate : units) {
    if (fileSize < candidate.below) {
      unit = candidate;
      break;
    }
  }
  // printf rounds the exact binary value to two decimals, a tie to the even digit.
  std::snprintf(text, sizeof text, unit.format, static_cast<double>(fileSize) * unit.scale);
  return text;
}

std::string sizeField(const std::string& size_str) {
  std::string field = size_str;
  if (field.size() < SizeFieldBytes) field.resize(SizeFieldBytes, '\0');
  return field;
}

std::string localDateText(std::int64_t ctime) {
  char text[64];
  std::tm tm{};
  const auto seconds = static_cast<std::time_t>(ctime);
  if (seconds != ctime || localtime_r(&seconds, &tm) == nullptr) {
    std::snprintf(text, sizeof text, "%19lld", static_cast<long long>(ctime));
    return text;
  }
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return text;
}

void LsPath() {
  const std::string server_path = getFullPath("").second;
  gtype::ObxFileInfo info;
  if (request::HeadFile(server_path, info) == 0) {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: not found %s\n", server_path.c_str());
  }
  if (info.Ftype != "folder") {
    gtype::PrintAndExit(gtype::ExitFailure, "Error: %s not a folder\n", server_path.c_str());
  }

  // Each page is printed as it arrives and then dropped: only the totals outlive it.
  Totals totals;
  auto print_entry = [&totals](const gtype::ObxListFileNode& node) { printEntry(node, totals); };
  if (!walkServerDirOrExit(server_path, "", print_entry)) {
    // The folder vanished after the HEAD; the relative path of the listing is empty here.
    gtype::Print("Waring: list obx service %s not exsit.\n", "");
    return;
  }
  gtype::Print("\n\nTotal       Files:%lld       Directorys:%lld       Bytes:%s\n",
               static_cast<long long>(totals.num_files), static_cast<long long>(totals.num_dirs),
               formatFileSize(totals.mum_spaces).c_str());
}

}  // namespace obxdb
