// Where a request points: which URL shape, which bucket, which server path.
#include "service/address.h"

#include <boost/beast/core/string.hpp>

#include "service/codec.h"

namespace service {

namespace {

namespace beast = boost::beast;

// Turns the Host header and request target into an Address, and an Authorization header into
// credentials. ParseAddress picks the URL shape from the host name: the service host itself takes
// the bucket from the first path segment, while a name under it carries the bucket as its prefix.
// Either way splitPath cuts the raw path at slashes before DecodeSegment decodes a piece, so an
// escape cannot add a separator. Parse faults come back as text in Error, or as Present left
// false.
std::string_view hostName(std::string_view host) {
  if (host.starts_with('[')) {
    // Without a closing bracket find gives npos, npos + 1 wraps to 0 and the name comes out empty.
    return host.substr(0, host.find(']') + 1);
  }
  return host.substr(0, host.rfind(':'));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits an origin-form path into decoded segments. Only a trailing empty
// segment is allowed ("/a/" names the folder /a); "//" anywhere else is refused
// so that no two spellings of one path differ in more than that slash.
std::string splitPath(std::string_view path, std::vector<std::string>& out) {
  if (!path.starts_with('/')) {
    return "error: request target must start with /";
  }
  path.remove_prefix(1);
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view raw = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (raw.empty()) {
      return "error: empty path segment";
    }
    std::string segment;
    if (!DecodeSegment(raw, segment)) {
      return "error: bad path segment \"" + std::string(raw) + "\"";
    }
    out.push_back(std::move(segment));
    if (slash != std::string_view::npos && path.empty()) {
      break;  // trailing slash
    }
  }
  return {};
}

}  // namespace

bool DecodeSegment(std::string_view raw, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both hex digits must lie inside the segment: in "a%2" i is 1, 1 + 2 reaches the size 3,
      // and the segment is refused.
      if (i + 2 >= raw.size()) {
        return false;
      }
      const int high = hexValue(raw[i + 1]);
      const int low = hexValue(raw[i + 2]);
      if (high < 0 || low < 0) {
        return false;
      }
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Tested after decoding, so "%2F" and "%00" are refused too; a slash let through would look
    // like a separator in JoinServerPath.
    if (c == '/' || c == '\0') {
      return false;
    }
    out += c;
  }
  // Compares the decoded text, so "%2e%2e" is refused like "..".
  return out != "." && out != "..";
}

std::string JoinServerPath(const std::vector<std::string>& segments) {
  std::string path;
  for (const auto& segment : segments) {
    path += '/';
    path += segment;
  }
  return path.empty() ? "/" : path;
}

Address ParseAddress(std::string_view host, std::string_view target,
                     std::string_view service_host) {
  Address address;
  // The client never sends a query; one that comes anyway is not part of the path.
  target = target.substr(0, target.find('?'));
  const std::string_view name = hostName(host);
  if (beast::iequals(name, service_host)) {
    address.Shape = UrlShape::Management;
    address.Error = splitPath(target, address.Segments);
    if (address.Error.empty() && address.Segments.empty()) {
      address.Error = "error: no bucket in the request path";
    }
    if (address.Error.empty()) {
      // What follows the bucket is the server path: "/b1/x" gives Bucket "b1" and Segments {"x"}.
      address.Bucket = address.Segments.front();
      address.Segments.erase(address.Segments.begin());
    }
    return address;
  }
  // Counts the dot as well. With service host "svc.test" suffix is 9, so "b1.svc.test" (11) leaves
  // "b1"; ".svc.test" is not longer than 9 and is refused, which keeps the bucket from being
  // empty.
  const std::size_t suffix = service_host.size() + 1;
  if (name.size() > suffix && name[name.size() - suffix] == '.' &&
      beast::iequals(name.substr(name.size() - suffix + 1), service_host)) {
    address.Shape = UrlShape::Data;
    address.Bucket = std::string(name.substr(0, name.size() - suffix));
    address.Error = splitPath(target, address.Segments);
    return address;
  }
  address.Error = "error: unknown host \"" + std::string(host) + "\"";
  return address;
}

BasicCredentials ParseBasicAuth(std::string_view header) {
  BasicCredentials credentials;
  const auto space = header.find(' ');
  if (space == std::string_view::npos || !beast::iequals(header.substr(0, space), "basic")) {
    return credentials;
  }
  std::string_view encoded = header.substr(space + 1);
  while (encoded.starts_with(' ')) {
    encoded.remove_prefix(1);
  }
  const auto decoded = Base64Decode(encoded);
  if (!decoded) {
    return credentials;
  }
  // The first colon splits, so a password may hold colons: "u:p:q" gives "u" and "p:q".
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) {
    return credentials;
  }
  credentials.User = decoded->substr(0, colon);
  credentials.Password = decoded->substr(colon + 1);
  credentials.Present = true;
  return credentials;
}

}  // namespace service
