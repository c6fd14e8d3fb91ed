// The header sets of the four upload requests, kept apart from sending so their order and
// their optional members can be checked without a server.
#pragma once

#include <cstdint>
#include <string_view>

#include "request/request.h"

namespace request {

// Headers of a whole-file PUT, in sending order; the digest only when md5 is set.
HeaderList uploadFileHeaders(std::string_view body, std::int64_t mtime, bool md5);

// Headers announcing a multipart object of size bytes; never a digest.
HeaderList createBigFileHeaders(std::int64_t size, std::int64_t mtime);

// Headers of block index holding size bytes; the digest only when md5 is set.
HeaderList putBlockHeaders(std::string_view body, std::int64_t size, std::int64_t index,
                           bool md5);

// Headers closing a multipart object.
HeaderList completeHeaders();

// True when text first occurs in body at offset 1 or later; a body that begins with the
// text, or lacks it, does not count.
bool holdsAfterFirstByte(std::string_view body, std::string_view text);

}  // namespace request
