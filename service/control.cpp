// The test control endpoints: /faults and /log on the loopback control port.
#include "service/control.h"

#include <nlohmann/json.hpp>

namespace service {

namespace {

namespace http = boost::beast::http;

ControlReply error(unsigned status, const std::string& text) {
  // The text can carry a piece of the request target, so the JSON library builds the body and
  // escapes any quotes or backslashes in it.
  return {status, nlohmann::json{{"error", text}}.dump()};
}

}  // namespace

ControlReply HandleControl(FaultBook& faults, RequestLog& log, const std::function<bool()>& quiet,
                           http::verb method, std::string_view target, const std::string& body) {
  // Without a '?', find gives npos and substr keeps the whole target; "/log?x=1" is routed as
  // "/log".
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/faults") {
    switch (method) {
      case http::verb::post: {
        RuleParse parse = ParseFaultRule(body);
        if (!parse.Error.empty()) {
          return error(400, parse.Error);
        }
        // This parse throws on malformed JSON, so it relies on ParseFaultRule having accepted the
        // same body first. The book takes both the parsed rule and the JSON as posted.
        const int id = faults.Add(std::move(parse.Rule), nlohmann::json::parse(body));
        return {200, nlohmann::json{{"id", id}}.dump()};
      }
      case http::verb::get:
        return {200, faults.Json()};
      case http::verb::delete_:
        faults.Clear();
        return {200, "{}"};
      default:
        return error(405, "use POST, GET or DELETE on /faults");
    }
  }
  if (path == "/log") {
    switch (method) {
      case http::verb::get:
        return {200, log.Json()};
      case http::verb::delete_:
        log.Clear();
        return {200, "{}"};
      default:
        return error(405, "use GET or DELETE on /log");
    }
  }
  if (path == "/quiet") {
    if (method != http::verb::get) return error(405, "use GET on /quiet");
    // The callback runs anew on each GET, so a caller can poll until it turns true.
    return {200, nlohmann::json{{"quiet", quiet()}}.dump()};
  }
  return error(404, "no such control endpoint: " + std::string(path));
}

}  // namespace service
