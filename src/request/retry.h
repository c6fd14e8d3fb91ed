// The retry rule of the protocol: which answers are worth sending again.
#pragma once

#include <string_view>

namespace request {

// True when a 500 answer met with n attempts left is worth sending again.
bool shouldRetry(long status, int n, std::string_view body);

}  // namespace request
