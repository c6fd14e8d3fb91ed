// The rules for what goes into a URL's host unescaped: bucket names and the service host.
#include "request/bucket_name.h"

#include <string_view>

namespace request {

namespace {

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.';
}

bool isPort(std::string_view text) {
  // The five-digit cap comes before the loop, so value stays at or below 99999 and cannot
  // overflow; leading zeros count towards it.
  if (text.empty() || text.size() > 5) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

bool isSafeBucketName(std::string_view name) {
  // Dots pass isNameByte, so these two path segments need their own refusal.
  if (name == "." || name == "..") return false;
  for (char c : name) {
    if (!isNameByte(c)) return false;
  }
  return true;
}

bool isServiceHost(std::string_view value) {
  std::size_t host_end = 0;
  if (!value.empty() && value[0] == '[') {
    host_end = value.find(']');
    // A "]" at index 1 means empty brackets.
    if (host_end == std::string_view::npos || host_end == 1) return false;
    for (char c : value.substr(1, host_end - 1)) {
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
    // Steps past the "]", so both branches leave host_end at the first byte after the host.
    ++host_end;
  } else {
    while (host_end < value.size() && isNameByte(value[host_end])) ++host_end;
    if (host_end == 0) return false;
  }
  std::string_view rest = value.substr(host_end);
  if (rest.empty()) return true;
  // For "kova.localhost:8480" host_end is 14 and isPort gets "8480"; a bare trailing ":" fails
  // there as empty.
  return rest[0] == ':' && isPort(rest.substr(1));
}

}  // namespace request
