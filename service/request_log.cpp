// Test control: the log of the requests the service port received.
#include "service/request_log.h"

#include <nlohmann/json.hpp>

namespace service {

namespace {

using nlohmann::json;

json headersJson(const HeaderList& headers) {
  json out = json::array();
  for (const auto& [name, value] : headers) {
    out.push_back({name, value});
  }
  return out;
}

}  // namespace

std::uint64_t RequestLog::Append(LogEntry entry) {
  std::lock_guard hold(lock_);
  entries_.push_back(std::move(entry));
  return first_ticket_ + entries_.size() - 1;
}

void RequestLog::SetStatus(std::uint64_t ticket, unsigned status) {
  std::lock_guard hold(lock_);
  if (ticket >= first_ticket_ && ticket - first_ticket_ < entries_.size()) {
    entries_[ticket - first_ticket_].Status = status;
  }
}

void RequestLog::Clear() {
  std::lock_guard hold(lock_);
  first_ticket_ += entries_.size();
  entries_.clear();
}

std::string RequestLog::Json() const {
  std::lock_guard hold(lock_);
  json out = json::array();
  for (const auto& e : entries_) {
    out.push_back({{"method", e.Method},
                   {"target", e.Target},
                   {"host", e.Host},
                   {"headers", headersJson(e.Headers)},
                   {"body_len", e.Body_len},
                   {"body_md5", e.Body_md5},
                   {"status", e.Status},
                   {"connection", e.Connection}});
  }
  // Raw bytes that are not UTF-8 (a target is ASCII, a header need not be).
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace service
