// The listening side of kovad: bucket port, control port, connections, shutdown.
#pragma once

#include "service/settings.h"

namespace service {

// Serves until SIGTERM or SIGINT. Prints the ready line on stdout once both
// ports listen. Returns the process exit status: 0 after a clean stop, 1 when
// start-up failed (the reason goes to stderr).
int RunService(const Settings& settings);

}  // namespace service
