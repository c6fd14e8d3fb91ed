// The rules for what goes into a URL's host unescaped: the bucket name (also into the
// path) and the service host.
#pragma once

#include <string_view>

namespace request {

// True when the bucket name can stand in a host label and a path segment unchanged.
bool isSafeBucketName(std::string_view name);

// True when value is host[:port]: a name of letters, digits, "-", "_" and "." or an IPv6
// address in brackets, and a port from 1 to 65535. No scheme, path, user or blank.
bool isServiceHost(std::string_view value);

}  // namespace request
