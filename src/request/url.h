// Pure pieces of addressing: how a server path and a header name go on the wire.
#pragma once

#include <string>
#include <string_view>

namespace request {

// Percent-encodes a server path so that the service decodes exactly its bytes: every
// byte but letters, digits, '/', '-', '.', '_' and '~' becomes "%XX".
std::string percentEncodePath(std::string_view path);

// "x-kova-automkdir" -> "X-Kova-Automkdir": first letter and every letter after '-' upper
// case, all others lower case.
std::string canonicalHeaderKey(std::string_view name);

}  // namespace request
