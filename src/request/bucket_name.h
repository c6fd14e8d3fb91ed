// The rule for bucket names: the name goes into the host and the path unescaped.
#pragma once

#include <string_view>

namespace request {

// True when the bucket name can stand in a host label and a path segment unchanged.
bool isSafeBucketName(std::string_view name);

}  // namespace request
