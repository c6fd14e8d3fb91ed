// A Beast request body that goes straight to a file, hashed on the way.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include "service/codec.h"

namespace service {

// Bodies are never held in memory: a 1 GiB upload costs a buffer, not a GiB.
struct SpoolBody {
  struct value_type {
    int Fd = -1;  // not owned; -1 drops the bytes (still counted and hashed)
    std::optional<Md5> Digest;
    std::uint64_t Size = 0;
    int Write_errno = 0;  // first write failure; the rest of the body is drained
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t taken = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        const auto* data = static_cast<const char*>(buffer.data());
        if (body_.Digest) {
          body_.Digest->Update(data, buffer.size());
        }
        writeAll(data, buffer.size());
        taken += buffer.size();
      }
      body_.Size += taken;
      ec = {};
      return taken;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    void writeAll(const char* data, std::size_t size) {
      while (body_.Fd >= 0 && body_.Write_errno == 0 && size > 0) {
        const ssize_t n = ::write(body_.Fd, data, size);
        if (n < 0 && errno != EINTR) {
          body_.Write_errno = errno;
        } else if (n > 0) {
          data += n;
          size -= static_cast<std::size_t>(n);
        }
      }
    }

    value_type& body_;
  };
};

}  // namespace service
