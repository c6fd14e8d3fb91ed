// Test control: the log of the requests the service port received.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "service/header_list.h"

namespace service {

struct LogEntry {
  std::string Method;
  std::string Target;
  std::string Host;
  HeaderList Headers;  // as received: order and case kept
  std::uint64_t Body_len = 0;
  std::string Body_md5;
  unsigned Status = 0;  // 0 until answered; stays 0 when the request was dropped
  std::uint64_t Connection = 0;  // the connection it came on, numbered as accepted
};

// Requests in arrival order, kept in memory until cleared.
class RequestLog {
 public:
  // Returns a ticket for SetStatus.
  std::uint64_t Append(LogEntry entry);
  void SetStatus(std::uint64_t ticket, unsigned status);
  void Clear();
  std::string Json() const;

 private:
  mutable std::mutex lock_;
  std::deque<LogEntry> entries_;
  std::uint64_t first_ticket_ = 0;
};

}  // namespace service
