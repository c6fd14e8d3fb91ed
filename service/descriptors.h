// The descriptor limit and table made ready at start: the client's header-only piece.
#pragma once

#include "src/gtype/descriptors.h"

namespace service {

using gtype::PrepareDescriptors;

}  // namespace service
