// Pure pieces of addressing: how a server path and a header name go on the wire.
#include "request/url.h"

namespace request {

namespace {

bool isPathSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace
std::string percentEncodePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The byte is taken as unsigned so that c >> 4 stays within 0 to 15: 0xE9 becomes "%E9". A '%'
  // already in the path is escaped too, so "%20" goes out as "%2520".
  for (unsigned char c : path) {
    if (isPathSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Set from the byte just handled, whatever it is: a digit after '-' uses up the capital, so
    // "x-1a" gives "X-1a".
    upper = c == '-';
  }
  return out;
}

}  // namespace request
