// Test control state: the fault rules and the log of requests received.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace service {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class FaultAction { Status, Drop, Cut, Short, Full200, Delay };

struct FaultRule {
  std::optional<std::string> Method;
  std::optional<std::string> Path;
  std::optional<std::string> Path_prefix;
  HeaderList Headers;  // all must match: name without regard to case, value exactly
  std::int64_t Skip = 0;
  std::int64_t Count = 1;
  FaultAction Action = FaultAction::Status;
  unsigned Status = 500;
  std::string Body;
  HeaderList Resp_headers;
  std::int64_t Delay_ms = 0;
  std::int64_t Bytes = 0;
  bool operator==(const FaultRule&) const = default;
};

struct RuleParse {
  FaultRule Rule;
  std::string Error;
};

// Reads a rule from its JSON object; Error says which field is wrong.
RuleParse ParseFaultRule(std::string_view json_text);

// What a rule is matched against. Server_path is absent when the request
// target did not decode.
struct RequestFacts {
  std::string Method;
  std::optional<std::string> Server_path;
  HeaderList Headers;
};

bool RuleMatches(const FaultRule& rule, const RequestFacts& facts);

// Rules in the order added. Take() lets each matching rule count the request
// against its skip first; the first rule past its skip with count left fires.
class FaultBook {
 public:
  int Add(FaultRule rule, nlohmann::json original);
  void Clear();
  std::optional<FaultRule> Take(const RequestFacts& facts);
  // [{"id","rule","skip_left","count_left"}...]
  std::string Json() const;

 private:
  struct Armed {
    int Id = 0;
    FaultRule Rule;
    nlohmann::json Original;
    std::int64_t Skip_left = 0;
    std::int64_t Count_left = 0;
  };
  mutable std::mutex lock_;
  std::vector<Armed> rules_;
  int next_id_ = 1;
};

struct LogEntry {
  std::string Method;
  std::string Target;
  std::string Host;
  HeaderList Headers;  // as received: order and case kept
  std::uint64_t Body_len = 0;
  std::string Body_md5;
  unsigned Status = 0;  // 0 until answered; stays 0 when the request was dropped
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
