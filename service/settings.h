// kovad's command line and bucket file, read into one settings record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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
  std::int64_t Header_timeout_s = 10;  // from a request's first byte (or the accept) to its last header byte
  std::int64_t Idle_timeout_s = 60;    // between requests, and without progress in a body or an answer
  std::size_t Max_connections = 512;   // open bucket port connections
  std::int64_t Max_object_bytes = 1ll << 40;  // largest object a multipart upload may announce
  bool Sync = true;  // false only with --no-sync: answers do not wait for stable storage
  bool Show_help = false;
  bool operator==(const Settings&) const = default;
};

// Settings, or one message saying what is wrong with the command line;
// Warnings are worth saying but do not stop the start.
struct SettingsResult {
  Settings Value;
  std::string Error;
  std::vector<std::string> Warnings;
};

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> ProcessEnv(const std::string& name);

// Parses argv[1..] (reads the --config file when one is named). A --bucket
// NAME without a password takes it from the variable PasswordVariable(NAME).
SettingsResult ParseSettings(const std::vector<std::string>& args, const EnvLookup& env = ProcessEnv);

// KOVAD_PASSWORD_ and the bucket name in upper case, '.' and '-' as '_'.
std::string PasswordVariable(std::string_view bucket);

// Bucket lines "NAME PASSWORD"; blank lines and # comments are skipped.
// Returns an error text naming the line on a malformed one.
std::string ParseBucketLines(std::string_view text, std::vector<BucketAccount>& out);

// True for names made of [A-Za-z0-9._-] other than "." and "..".
bool IsValidBucketName(std::string_view name);

// Said at start with --no-sync.
inline constexpr char kNoSyncWarning[] =
    "--no-sync: changes are answered before they reach stable storage, so a power cut can lose "
    "uploads answered 200; for benchmarks only";

// The usage text printed by --help.
std::string UsageText();

}  // namespace service
