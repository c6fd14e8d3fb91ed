// kovad's command line and bucket file, read into one settings record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace service {

struct BucketAccount {
  std::string Name;
  std::string Password;
  bool operator==(const BucketAccount&) const = default;
};

struct Settings {
  std::string Data_dir;
  int Port = 8480;  // 0 = ephemeral
  std::string Bind = "127.0.0.1";
  std::string Service_host = "kova.localhost";
  std::vector<BucketAccount> Buckets;
  int Page_size = 1000;
  int Control_port = -1;  // -1 = no control port, 0 = ephemeral
  std::string Tls_cert;
  std::string Tls_key;
  std::uint64_t Max_body_bytes = 64ull << 20;
  std::int64_t Delay_ms = 0;  // added before every answer, like a network round trip
  bool Show_help = false;
  bool operator==(const Settings&) const = default;
};

// Settings, or one message saying what is wrong with the command line.
struct SettingsResult {
  Settings Value;
  std::string Error;
};

// Parses argv[1..] (reads the --config file when one is named).
SettingsResult ParseSettings(const std::vector<std::string>& args);

// Bucket lines "NAME PASSWORD"; blank lines and # comments are skipped.
// Returns an error text naming the line on a malformed one.
std::string ParseBucketLines(std::string_view text, std::vector<BucketAccount>& out);

// True for names made of [A-Za-z0-9._-] other than "." and "..".
bool IsValidBucketName(std::string_view name);

// The usage text printed by --help.
std::string UsageText();

}  // namespace service
