// Test control: fault rules, matched against each request, that change its answer.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/header_list.h"

namespace service {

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

}  // namespace service
