// The test control endpoints: /faults and /log on the loopback control port.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/beast/http/verb.hpp>

#include "service/fault_rules.h"
#include "service/request_log.h"

namespace service {

struct ControlReply {
  unsigned Status = 200;
  std::string Body;  // JSON
};

// POST/GET/DELETE /faults, GET/DELETE /log, GET /quiet (whether every request that reached
// the bucket port is in the log, as `quiet` tells); 404 or 405 otherwise.
ControlReply HandleControl(FaultBook& faults, RequestLog& log, const std::function<bool()>& quiet,
                           boost::beast::http::verb method, std::string_view target, const std::string& body);

}  // namespace service
