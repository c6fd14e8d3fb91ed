// The rule for bucket names: the name goes into the host and the path unescaped.
#include "request/bucket_name.h"

#include <string_view>

namespace request {

bool isSafeBucketName(std::string_view name) {
  if (name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace request
