// Test control: fault rules, matched against each request, that change its answer.
#include "service/fault_rules.h"

#include <strings.h>

namespace service {

namespace {

using nlohmann::json;

// Reads fault rules from JSON, keeps them in order and picks the one that applies to a request.
// ParseFaultRule fills and checks a rule, FaultBook::Add arms it with its own skip and count
// counters, and Take uses RuleMatches to find a rule and spends those counters. Add, Take, Clear
// and Json hold the same lock, so concurrent requests cannot both spend the last use of a rule.
struct ActionName {
  std::string_view Name;
  FaultAction Action;
};
constexpr ActionName kActions[] = {
    {"status", FaultAction::Status}, {"drop", FaultAction::Drop},       {"cut", FaultAction::Cut},
    {"short", FaultAction::Short},   {"full200", FaultAction::Full200}, {"delay", FaultAction::Delay},
};

// A null value counts as absent. Another non-string type makes get throw, which ParseFaultRule
// turns into its Error text.
std::optional<std::string> optionalText(const json& rule, const char* key) {
  if (!rule.contains(key) || rule[key].is_null()) {
    return std::nullopt;
  }
  return rule[key].get<std::string>();
}

std::int64_t number(const json& rule, const char* key, std::int64_t fallback) {
  if (!rule.contains(key) || rule[key].is_null()) {
    return fallback;
  }
  const auto value = rule[key].get<std::int64_t>();
  // Keeps skip and count from going negative; Take stops a rule when its count is exactly 0, so a
  // negative count would not run out.
  if (value < 0) {
    throw std::invalid_argument(std::string(key) + " must not be negative");
  }
  return value;
}

HeaderList headerObject(const json& rule, const char* key) {
  HeaderList headers;
  if (rule.contains(key) && !rule[key].is_null()) {
    for (const auto& [name, value] : rule[key].items()) {
      headers.emplace_back(name, value.get<std::string>());
    }
  }
  return headers;
}

}  // namespace

// Missing fields take defaults: "{}" matches any request and answers one of them with status 500.
// When Error is set, Rule may be partly filled and must not be used.
RuleParse ParseFaultRule(std::string_view json_text) {
  RuleParse parse;
  FaultRule& r = parse.Rule;
  try {
    const json rule = json::parse(json_text);
    if (!rule.is_object()) {
      parse.Error = "a fault rule is a JSON object";
      return parse;
    }
    r.Method = optionalText(rule, "method");
    r.Path = optionalText(rule, "path");
    r.Path_prefix = optionalText(rule, "path_prefix");
    r.Headers = headerObject(rule, "headers");
    r.Skip = number(rule, "skip", 0);
    r.Count = number(rule, "count", 1);
    r.Status = static_cast<unsigned>(number(rule, "status", 500));
    r.Body = optionalText(rule, "body").value_or("");
    r.Resp_headers = headerObject(rule, "resp_headers");
    r.Delay_ms = number(rule, "delay_ms", 0);
    r.Bytes = number(rule, "bytes", 0);
    const std::string action = optionalText(rule, "action").value_or("status");
    bool known = false;
    for (const auto& [name, value] : kActions) {
      if (name == action) {
        r.Action = value;
        known = true;
      }
    }
    if (!known) {
      parse.Error = "unknown action \"" + action + "\"";
    } else if (r.Action == FaultAction::Status && (r.Status < 100 || r.Status > 999)) {
      parse.Error = "status must be a three-digit code";
    }
  } catch (const std::exception& e) {
    parse.Error = std::string("bad fault rule: ") + e.what();
  }
  return parse;
}

bool RuleMatches(const FaultRule& rule, const RequestFacts& facts) {
  if (rule.Method && *rule.Method != facts.Method) {
    return false;
  }
  // Must come before the two path tests, which dereference Server_path.
  if ((rule.Path || rule.Path_prefix) && !facts.Server_path) {
    return false;
  }
  if (rule.Path && *rule.Path != *facts.Server_path) {
    return false;
  }
  // A plain text prefix, not a folder test: "/a" also matches "/ab".
  if (rule.Path_prefix && !facts.Server_path->starts_with(*rule.Path_prefix)) {
    return false;
  }
  for (const auto& [name, value] : rule.Headers) {
    bool found = false;
    for (const auto& [have_name, have_value] : facts.Headers) {
      // Header names compare without regard to case, values exactly; with repeated headers one
      // equal value is enough.
      found = found || (strcasecmp(name.c_str(), have_name.c_str()) == 0 && value == have_value);
    }
    if (!found) {
      return false;
    }
  }
  return true;
}

int FaultBook::Add(FaultRule rule, json original) {
  std::lock_guard hold(lock_);
  // Clear does not reset next_id_, so an id is not given out again after it.
  const int id = next_id_++;
  const std::int64_t skip = rule.Skip;
  const std::int64_t left = rule.Count;
  rules_.push_back({id, std::move(rule), std::move(original), skip, left});
  return id;
}

void FaultBook::Clear() {
  std::lock_guard hold(lock_);
  rules_.clear();
}

std::optional<FaultRule> FaultBook::Take(const RequestFacts& facts) {
  std::lock_guard hold(lock_);
  for (auto& armed : rules_) {
    if (armed.Count_left == 0 || !RuleMatches(armed.Rule, facts)) {
      continue;
    }
    // A skipped request still goes on to later rules. With skip 1 and count 2, the first match
    // passes by, the second and third get the fault, and the fourth passes by again.
    if (armed.Skip_left > 0) {
      --armed.Skip_left;
      continue;
    }
    --armed.Count_left;
    // The first usable rule wins; later rules do not see this request, so their skip counters stay
    // as they are.
    return armed.Rule;
  }
  return std::nullopt;
}

std::string FaultBook::Json() const {
  std::lock_guard hold(lock_);
  json out = json::array();
  // Spent rules stay listed with count_left 0 until Clear.
  for (const auto& armed : rules_) {
    out.push_back({{"id", armed.Id},
                   {"rule", armed.Original},
                   {"skip_left", armed.Skip_left},
                   {"count_left", armed.Count_left}});
  }
  return out.dump();
}

}  // namespace service
