// kovad's command line and bucket file, read into one settings record.
#include "service/settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

#include "service/codec.h"

namespace service {

namespace {

// Turns kovad's arguments into a SettingsResult holding the settings, warnings and the first error
// met. ParseSettings walks the arguments left to right and hands each name and value to
// applyOption, which tries the numeric table first and then the named options. Buckets from the
// command line and from bucket files gather in one vector, so their names are checked only after
// the last argument. Helpers report failure as a text, where an empty string means success, and
// ParseSettings stops at the first text that is not empty.
std::optional<int> parsePort(std::string_view text) {
  const auto value = ParseDecimal(text);
  // The order matters: front() is reached only once a value was parsed. A leading plus is refused
  // even when the number is in range.
  if (!value || *value < 0 || *value > 65535 || text.front() == '+') {
    return std::nullopt;
  }
  return static_cast<int>(*value);
}

// A password on the command line shows in every process list; the
// environment and the bucket file keep it out of sight.
std::string addBucketOption(std::string_view value, const EnvLookup& env, std::vector<BucketAccount>& out) {
  // Only the first colon splits, so a password may contain more of them: "a:b:c" gives bucket "a"
  // with password "b:c".
  const auto colon = value.find(':');
  if (colon != std::string_view::npos) {
    out.push_back({std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))});
    return {};
  }
  const std::string variable = PasswordVariable(value);
  const auto password = env(variable);
  // A variable that is set but empty counts as missing, so this form never yields an empty
  // password.
  if (!password || password->empty()) {
    return "--bucket " + std::string(value) + " has no password: set " + variable +
           " or use --bucket NAME:PASSWORD or --config FILE";
  }
  out.push_back({std::string(value), *password});
  return {};
}

// Appends to the buckets already gathered, so several --config and --bucket options add up. Loose
// file permissions only produce a warning, and if stat fails that check is skipped.
std::string readBucketFile(const std::string& path, std::vector<BucketAccount>& out,
                           std::vector<std::string>& warnings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return "cannot read bucket file " + path;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    warnings.push_back("bucket file " + path + " holds passwords and other users may read it; chmod 600 it");
  }
  std::ostringstream text;
  // An empty file inserts nothing and leaves the text empty, which parses without error and adds
  // no bucket.
  text << in.rdbuf();
  const std::string error = ParseBucketLines(text.str(), out);
  return error.empty() ? error : path + ": " + error;
}

// Has to see the complete list: a name given once by --bucket and once in a file is caught only
// here. Names are compared with case, so "a" and "A" are two buckets.
std::string checkBuckets(const std::vector<BucketAccount>& buckets) {
  if (buckets.empty()) {
    return "at least one bucket is needed (--bucket NAME:PASSWORD or --config FILE)";
  }
  std::set<std::string> seen;
  for (const auto& bucket : buckets) {
    if (!IsValidBucketName(bucket.Name)) {
      return "bad bucket name \"" + bucket.Name + "\" (letters, digits, '.', '_' and '-' only)";
    }
    if (!seen.insert(bucket.Name).second) {
      return "bucket \"" + bucket.Name + "\" is given twice";
    }
  }
  return {};
}

// Both bounds are inclusive. As with ports, a leading plus is refused.
std::optional<std::int64_t> numberIn(std::string_view text, std::int64_t low, std::int64_t high) {
  const auto value = ParseDecimal(text);
  if (!value || *value < low || *value > high || text.front() == '+') {
    return std::nullopt;
  }
  return value;
}

// The options that take a count or a duration; false when name is none of them.
bool applyNumberOption(const std::string& name, const std::string& value, Settings& s, std::string& error) {
  struct Limit {
    const char* Name;
    std::int64_t Low;
    std::int64_t High;
    const char* Wants;
  };
  // Each row needs a matching assignment at the end of this function; without one its value would
  // be checked and then dropped. The bounds also keep the casts there from changing a value, such
  // as 1000000 at most for an int page size.
  static constexpr Limit kLimits[] = {
      {"--page-size", 1, 1000000, "a number 1..1000000"},
      {"--max-body", 0, std::numeric_limits<std::int64_t>::max(), "a byte count"},
      {"--delay-ms", 0, 600000, "milliseconds 0..600000"},
      {"--header-timeout", 1, 3600, "seconds 1..3600"},
      {"--idle-timeout", 1, 86400, "seconds 1..86400"},
      {"--max-connections", 1, 100000, "a number 1..100000"},
      {"--max-object", 0, std::numeric_limits<std::int64_t>::max(), "a byte count"},
  };
  const auto* limit = std::find_if(std::begin(kLimits), std::end(kLimits), [&](const Limit& l) { return name == l.Name; });
  if (limit == std::end(kLimits)) {
    return false;
  }
  const auto number = numberIn(value, limit->Low, limit->High);
  if (!number) {
    error = name + " wants " + limit->Wants + ", got \"" + value + "\"";
    // True means the name was recognised, not that the value was good; the caller learns of the
    // failure from the error text.
    return true;
  }
  if (name == "--page-size") s.Page_size = static_cast<int>(*number);
  if (name == "--max-body") s.Max_body_bytes = static_cast<std::uint64_t>(*number);
  if (name == "--delay-ms") s.Delay_ms = *number;
  if (name == "--header-timeout") s.Header_timeout_s = *number;
  if (name == "--idle-timeout") s.Idle_timeout_s = *number;
  if (name == "--max-connections") s.Max_connections = static_cast<std::size_t>(*number);
  if (name == "--max-object") s.Max_object_bytes = *number;
  return true;
}

// Applies one option that takes a value; returns an error text or "".
std::string applyOption(const std::string& name, const std::string& value, const EnvLookup& env,
                        SettingsResult& result) {
  Settings& s = result.Value;
  std::string error;
  // A recognised numeric option ends here with or without an error, so it can't fall through to
  // "unknown option".
  if (applyNumberOption(name, value, s, error)) {
    return error;
  }
  if (name == "--data") {
    s.Data_dir = value;
  } else if (name == "--port" || name == "--control-port") {
    const auto port = parsePort(value);
    if (!port) {
      return name + " wants a port number 0..65535, got \"" + value + "\"";
    }
    (name == "--port" ? s.Port : s.Control_port) = *port;
  } else if (name == "--bind") {
    s.Bind = value;
  } else if (name == "--service-host") {
    s.Service_host = value;
  } else if (name == "--bucket") {
    return addBucketOption(value, env, s.Buckets);
  } else if (name == "--config") {
    return readBucketFile(value, s.Buckets, result.Warnings);
  } else if (name == "--tls-cert") {
    s.Tls_cert = value;
  } else if (name == "--tls-key") {
    s.Tls_key = value;
  } else {
    return "unknown option " + name;
  }
  return {};
}

}  // namespace

// Reads one "NAME PASSWORD" pair per line, skipping blank and # lines. The line "  bob  s3 cret "
// gives name "bob" and password "s3 cret": outer blanks go, inner ones stay. On a bad line, pairs
// from earlier lines remain in out.
std::string ParseBucketLines(std::string_view text, std::vector<BucketAccount>& out) {
  int line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before any skipping, so the number in an error matches the line in the file.
    ++line_number;
    // With CRLF line ends the carriage return would otherwise become the password's last
    // character.
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') {
      continue;
    }
    line.remove_prefix(first);
    const auto gap = line.find_first_of(" \t");
    const auto password_at =
        gap == std::string_view::npos ? gap : line.find_first_not_of(" \t", gap);
    // Catches both a name alone and a name followed only by blanks.
    if (password_at == std::string_view::npos) {
      return "line " + std::to_string(line_number) + ": wants \"NAME PASSWORD\"";
    }
    std::string_view password = line.substr(password_at);
    // The password starts with a non-blank character, so the search always finds one. For "s3 cret
    // " the size is 8 and the last non-blank index 6, so 8 - 7 = 1 character is cut.
    password.remove_suffix(password.size() - (password.find_last_not_of(" \t") + 1));
    out.push_back({std::string(line.substr(0, gap)), std::string(password)});
  }
  return {};
}

bool IsValidBucketName(std::string_view name) {
  // Both dot names would pass the character loop below, so they are refused first.
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // Tells an unset variable (nullopt) from one set to an empty string, and copies the text out of
  // the environment.
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// "my-data.1" becomes KOVAD_PASSWORD_MY_DATA_1. The mapping is not one to one: "a.b", "a-b" and
// "a_b" all read the same variable.
std::string PasswordVariable(std::string_view bucket) {
  std::string name = "KOVAD_PASSWORD_";
  for (const char c : bucket) {
    name += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : (c == '.' || c == '-' ? '_' : c);
  }
  return name;
}

SettingsResult ParseSettings(const std::vector<std::string>& args, const EnvLookup& env) {
  SettingsResult result;
  Settings& s = result.Value;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    if (name == "--help" || name == "-h") {
      // Returns before the closing checks, so help works without --data or a bucket.
      s.Show_help = true;
      return result;
    }
    if (name == "--no-sync") {
      s.Sync = false;
      result.Warnings.push_back(kNoSyncWarning);
      continue;
    }
    // Splits at the first equals sign only: "--bucket=a:x=y" gives the value "a:x=y".
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      // Steps i past the value so that the loop doesn't read it as an option.
      value = args[++i];
    } else {
      result.Error = "option " + name + " wants a value";
      return result;
    }
    result.Error = applyOption(name, value, env, result);
    if (!result.Error.empty()) {
      return result;
    }
  }
  // These checks wait until all arguments are read because options may come in any order.
  if (s.Data_dir.empty()) {
    result.Error = "--data DIR is required";
  } else if (s.Tls_cert.empty() != s.Tls_key.empty()) {
    result.Error = "--tls-cert and --tls-key go together";
  } else if (s.Service_host.empty()) {
    result.Error = "--service-host must not be empty";
  } else {
    result.Error = checkBuckets(s.Buckets);
  }
  return result;
}

// The defaults and limits shown are plain text, so a changed default or a new option must be
// entered here by hand.
std::string UsageText() {
  return "usage: kovad --data DIR [--port 8480] [--bind 127.0.0.1]\n"
         "             [--service-host kova.localhost] [--config FILE]\n"
         "             [--bucket NAME]... [--bucket NAME:PASSWORD]...\n"
         "             [--page-size 1000] [--control-port PORT]\n"
         "             [--tls-cert FILE --tls-key FILE] [--max-body BYTES]\n"
         "             [--delay-ms N] [--header-timeout 10] [--idle-timeout 60]\n"
         "             [--max-connections 512] [--max-object BYTES] [--no-sync]\n"
         "\n"
         "Serves the buckets stored under DIR over HTTP (HTTPS with --tls-cert).\n"
         "--config FILE holds lines \"NAME PASSWORD\"; --bucket NAME alone takes the\n"
         "password from KOVAD_PASSWORD_NAME. --port 0 picks a free port.\n"
         "--control-port opens the loopback test control (fault rules, request log).\n";
}

}  // namespace service
