// Telling a void multipart upload from a failure worth resuming.
#include "obxdb/void_upload.h"

#include <unistd.h>

#include <string_view>

namespace obxdb {

bool isVoidUpload(const request::ServiceAnswer& answer) {
  const std::string_view body = answer.Body;
  if (answer.StatusCode == 409) {
    // kovad's void texts; a 409 that only asks to wait (another upload is arriving) is not
    // one, as the session it answers for may still complete.
    return body.find("initiate it again") != std::string_view::npos ||
           body.find("start it again") != std::string_view::npos;
  }
  return answer.StatusCode == 404 &&
         body.find("no multipart upload in progress") != std::string_view::npos;
}

void forgetBlockCache(int cache_fd) {
  if (::ftruncate(cache_fd, 0) == 0) ::lseek(cache_fd, 0, SEEK_SET);
}

}  // namespace obxdb
