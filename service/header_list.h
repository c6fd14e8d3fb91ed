// Header fields in arrival order, names and values as received.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace service {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace service
