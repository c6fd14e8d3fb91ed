// kovad's command line and bucket file, read into one settings record.
#include "service/settings.h"

#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "service/codec.h"

namespace service {

namespace {

std::optional<int> parsePort(std::string_view text) {
  const auto value = ParseDecimal(text);
  if (!value || *value < 0 || *value > 65535 || text.front() == '+') {
    return std::nullopt;
  }
  return static_cast<int>(*value);
}

std::string addBucketOption(std::string_view value, std::vector<BucketAccount>& out) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) {
    return "--bucket wants NAME:PASSWORD, got \"" + std::string(value) + "\"";
  }
  out.push_back({std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))});
  return {};
}

std::string readBucketFile(const std::string& path, std::vector<BucketAccount>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return "cannot read bucket file " + path;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const std::string error = ParseBucketLines(text.str(), out);
  return error.empty() ? error : path + ": " + error;
}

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

// Applies one option that takes a value; returns an error text or "".
std::string applyOption(const std::string& name, const std::string& value, Settings& s) {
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
    return addBucketOption(value, s.Buckets);
  } else if (name == "--config") {
    return readBucketFile(value, s.Buckets);
  } else if (name == "--page-size") {
    const auto size = ParseDecimal(value);
    if (!size || *size < 1 || *size > 1000000) {
      return "--page-size wants a number 1..1000000, got \"" + value + "\"";
    }
    s.Page_size = static_cast<int>(*size);
  } else if (name == "--tls-cert") {
    s.Tls_cert = value;
  } else if (name == "--tls-key") {
    s.Tls_key = value;
  } else if (name == "--max-body") {
    const auto bytes = ParseDecimal(value);
    if (!bytes || *bytes < 0) {
      return "--max-body wants a byte count, got \"" + value + "\"";
    }
    s.Max_body_bytes = static_cast<std::uint64_t>(*bytes);
  } else if (name == "--delay-ms") {
    const auto ms = ParseDecimal(value);
    if (!ms || *ms < 0 || *ms > 600000) {
      return "--delay-ms wants milliseconds 0..600000, got \"" + value + "\"";
    }
    s.Delay_ms = *ms;
  } else {
    return "unknown option " + name;
  }
  return {};
}

}  // namespace

std::string ParseBucketLines(std::string_view text, std::vector<BucketAccount>& out) {
  int line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_number;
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
    if (password_at == std::string_view::npos) {
      return "line " + std::to_string(line_number) + ": wants \"NAME PASSWORD\"";
    }
    std::string_view password = line.substr(password_at);
    password.remove_suffix(password.size() - (password.find_last_not_of(" \t") + 1));
    out.push_back({std::string(line.substr(0, gap)), std::string(password)});
  }
  return {};
}

bool IsValidBucketName(std::string_view name) {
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

SettingsResult ParseSettings(const std::vector<std::string>& args) {
  SettingsResult result;
  Settings& s = result.Value;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    if (name == "--help" || name == "-h") {
      s.Show_help = true;
      return result;
    }
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      result.Error = "option " + name + " wants a value";
      return result;
    }
    result.Error = applyOption(name, value, s);
    if (!result.Error.empty()) {
      return result;
    }
  }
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

std::string UsageText() {
  return "usage: kovad --data DIR [--port 8480] [--bind 127.0.0.1]\n"
         "             [--service-host kova.localhost] [--bucket NAME:PASSWORD]...\n"
         "             [--config FILE] [--page-size 1000] [--control-port PORT]\n"
         "             [--tls-cert FILE --tls-key FILE] [--max-body BYTES]\n"
         "             [--delay-ms N]\n"
         "\n"
         "Serves the buckets stored under DIR over HTTP (HTTPS with --tls-cert).\n"
         "--config FILE holds lines \"NAME PASSWORD\"; --port 0 picks a free port.\n"
         "--control-port opens the loopback test control (fault rules, request log).\n";
}

}  // namespace service
