// The one owner of a file descriptor: the client's header-only gtype::UniqueFd.
#pragma once

#include "src/gtype/unique_fd.h"

namespace service {

using gtype::UniqueFd;

}  // namespace service
