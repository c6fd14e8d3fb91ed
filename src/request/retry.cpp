// The retry rule of the protocol: which answers are worth sending again.
#include "request/retry.h"

#include <string_view>

namespace request {

bool shouldRetry(long status, int n, std::string_view body) {
  if (status != 500 || n <= 3) return false;
  std::size_t at = body.find("Internal Server Error");
  return at != std::string_view::npos && at >= 1;
}

}  // namespace request
