// The request parser of the bucket port: headers kept as received, body streamed to a file.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>

#include "service/codec.h"
#include "service/header_list.h"
#include "service/multipart.h"

namespace service {

// Beast's own fields group repeated names together; the request log must
// show headers exactly in arrival order, so they are also kept as a list.
// The body is never held in memory: it goes to Body_fd or Block (or nowhere) as it
// arrives, counted and, when Digest is set, hashed.
class RequestReader : public boost::beast::http::basic_parser<true> {
 public:
  boost::beast::http::request_header<> Header;
  HeaderList Raw_headers;
  int Body_fd = -1;               // not owned; -1 drops the bytes
  BlockWriter* Block = nullptr;  // not owned; takes the bytes instead of Body_fd
  std::optional<Md5> Digest;
  std::uint64_t Body_size = 0;
  int Write_errno = 0;  // first write failure; the rest of the body is drained

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view method_text, string_view target,
                       int version, error_code&) override {
    if (method == boost::beast::http::verb::unknown) {
      Header.method_string(method_text);
    } else {
      Header.method(method);
    }
    Header.target(target);
    Header.version(version);
  }

  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = boost::beast::http::error::bad_version;
  }

  void on_field_impl(boost::beast::http::field name, string_view name_text, string_view value,
                     error_code&) override {
    Header.insert(name, name_text, value);
    Raw_headers.emplace_back(std::string(name_text), std::string(value));
  }

  void on_header_impl(error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(string_view body, error_code&) override {
    take(body);
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    take(body);
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  void take(string_view bytes) {
    Body_size += bytes.size();
    if (Digest) {
      Digest->Update(bytes.data(), bytes.size());
    }
    if (Block != nullptr) {
      if (Write_errno == 0) {
        Write_errno = Block->Write(bytes.data(), bytes.size());
      }
      return;
    }
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (Body_fd >= 0 && Write_errno == 0 && left > 0) {
      const ssize_t n = ::write(Body_fd, data, left);
      if (n < 0 && errno != EINTR) {
        Write_errno = errno;
      } else if (n > 0) {
        data += n;
        left -= static_cast<std::size_t>(n);
      }
    }
  }
};

}  // namespace service
