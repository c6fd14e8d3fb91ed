// A multipart upload the service has given up on, and the block cache that must not
// outlive it.
#pragma once

#include "request/request.h"

namespace obxdb {

// True when a failed block or completion answer says the service holds no upload that the
// block cache's blocks belong to: it was found void (a 409 that asks for a new initiate) or
// is gone (404, no upload in progress). Resuming such an upload can never complete.
bool isVoidUpload(const request::ServiceAnswer& answer);

// Empties the block cache, so the next run sends a new initiate instead of blocks or a
// completion the service refuses. A failure is ignored: the run is ending on the
// service's message anyway, and a cache left as it was only costs one more such run.
void forgetBlockCache(int cache_fd);

}  // namespace obxdb
