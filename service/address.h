// Where a request points: which URL shape, which bucket, which server path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace service {

enum class UrlShape { Management, Data };

// A request address; Error is empty when it parsed. Segments are the decoded
// server path components ("/" is no segment at all).
struct Address {
  UrlShape Shape = UrlShape::Data;
  std::string Bucket;
  std::vector<std::string> Segments;
  std::string Error;
  bool operator==(const Address&) const = default;
};

// Reads the Host header and the raw request target. The host's port is
// ignored and its name compared without regard to case.
Address ParseAddress(std::string_view host, std::string_view target,
                     std::string_view service_host);

// Percent-decodes one raw path segment; false on a bad escape, an encoded
// slash, a NUL byte or a "." / ".." segment.
bool DecodeSegment(std::string_view raw, std::string& out);

// "/" followed by the segments joined with "/".
std::string JoinServerPath(const std::vector<std::string>& segments);

struct BasicCredentials {
  std::string User;
  std::string Password;
  bool Present = false;
  bool operator==(const BasicCredentials&) const = default;
};

// Reads an Authorization header of the Basic scheme; Present is false when
// the header is of another scheme or does not decode.
BasicCredentials ParseBasicAuth(std::string_view header);

}  // namespace service
