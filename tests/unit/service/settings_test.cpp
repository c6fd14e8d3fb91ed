/*
 * Checks how command-line arguments, environment variables and lines of bucket accounts become
 * settings. ParseSettings takes the environment lookup as a function, so the tests feed it a map
 * and leave the process environment alone. It reports failure as text in Error, which is empty on
 * success, and ParseBucketLines returns its error text by the same rule.
 */
#include "service/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using service::BucketAccount;
using service::ParseSettings;
using service::SettingsResult;

using Args = std::vector<std::string>;

SettingsResult parse(const Args& args, std::map<std::string, std::string> env = {}) {
  // The lambda holds its own copy of the map. A variable set to nothing comes back as an empty
  // string and not as nullopt, so both cases reach the parser.
  return ParseSettings(args, [env](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  });
}

TEST(SettingsTest, OptionsAndTheirDefaults) {
  const auto defaults = parse({"--data", "d", "--bucket", "a:b"});
  ASSERT_EQ(defaults.Error, "");
  EXPECT_EQ(defaults.Value.Header_timeout_s, 10);
  EXPECT_EQ(defaults.Value.Idle_timeout_s, 60);
  EXPECT_EQ(defaults.Value.Max_connections, 512u);
  // The ll suffix is needed, because shifting a 32-bit int by 40 is undefined.
  EXPECT_EQ(defaults.Value.Max_object_bytes, 1ll << 40);
  EXPECT_EQ(defaults.Value.Delay_ms, 0);

  // Mixes the two spellings, "--name=value" and "--name value". The numbers all differ, so a value
  // stored in the wrong field shows up.
  const auto set = parse({"--data=d", "--bucket", "a:b", "--header-timeout", "1", "--idle-timeout=2",
                          "--max-connections", "3", "--max-object", "4", "--delay-ms", "5", "--page-size", "6"});
  ASSERT_EQ(set.Error, "");
  EXPECT_EQ(set.Value.Header_timeout_s, 1);
  EXPECT_EQ(set.Value.Idle_timeout_s, 2);
  EXPECT_EQ(set.Value.Max_connections, 3u);
  EXPECT_EQ(set.Value.Max_object_bytes, 4);
  EXPECT_EQ(set.Value.Delay_ms, 5);
  EXPECT_EQ(set.Value.Page_size, 6);
}

TEST(SettingsTest, BadValuesNameTheOption) {
  // Several values sit one step outside their range, such as 65536 for a port. "+5" is refused for
  // its sign, and the message repeats the value as it was typed.
  struct Case {
    Args args;
    const char* error;
  } cases[] = {
      {{"--header-timeout", "0"}, "--header-timeout wants seconds 1..3600, got \"0\""},
      {{"--idle-timeout", "x"}, "--idle-timeout wants seconds 1..86400, got \"x\""},
      {{"--max-connections", "-1"}, "--max-connections wants a number 1..100000, got \"-1\""},
      {{"--max-object", "+5"}, "--max-object wants a byte count, got \"+5\""},
      {{"--delay-ms", "600001"}, "--delay-ms wants milliseconds 0..600000, got \"600001\""},
      {{"--page-size", "0"}, "--page-size wants a number 1..1000000, got \"0\""},
      {{"--port", "65536"}, "--port wants a port number 0..65535, got \"65536\""},
      {{"--nope", "1"}, "unknown option --nope"},
      {{"--page-size"}, "option --page-size wants a value"},
  };
  for (const auto& c : cases) {
    // These arguments are valid by themselves, so the error can only come from the ones added
    // below.
    Args args = {"--data", "d", "--bucket", "a:b"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(parse(args).Error, c.error) << c.args[0];
  }
}

TEST(SettingsTest, BucketPasswordFromTheArgumentOrTheEnvironment) {
  // The variable name ends in the bucket name in upper case, with "." and "-" turned into "_". So
  // my.bucket-2 and My.Bucket-2 both read MY_BUCKET_2 and share one password.
  const std::map<std::string, std::string> env = {{"KOVAD_PASSWORD_MY_BUCKET_2", "from-env"},
                                                  {"KOVAD_PASSWORD_EMPTY", ""}};
  // Only the first colon splits name from password, so "a:p:w" gives "p:w". An empty variable is
  // refused just like one that is not set.
  struct Case {
    const char* bucket;
    std::vector<BucketAccount> want;
    const char* error;
  } cases[] = {
      {"a:pw", {{"a", "pw"}}, ""},
      {"a:p:w", {{"a", "p:w"}}, ""},
      {"my.bucket-2", {{"my.bucket-2", "from-env"}}, ""},
      {"My.Bucket-2", {{"My.Bucket-2", "from-env"}}, ""},
      {"other", {}, "--bucket other has no password: set KOVAD_PASSWORD_OTHER or use --bucket NAME:PASSWORD or --config FILE"},
      {"empty", {}, "--bucket empty has no password: set KOVAD_PASSWORD_EMPTY or use --bucket NAME:PASSWORD or --config FILE"},
  };
  for (const auto& c : cases) {
    const auto got = parse({"--data", "d", "--bucket", c.bucket}, env);
    EXPECT_EQ(got.Error, c.error) << c.bucket;
    if (got.Error.empty()) {
      EXPECT_EQ(got.Value.Buckets, c.want) << c.bucket;
    }
  }
}

TEST(SettingsTest, BucketLines) {
  // Blanks around a line are dropped and the first blank after the name ends it, so a password may
  // hold spaces inside but not at its ends. Accounts read before a bad line stay in the output, so
  // a caller must look at the returned text before using them.
  struct Case {
    const char* name;
    const char* text;
    std::vector<BucketAccount> want;
    const char* error;
  } cases[] = {
      {"plain", "a one\nb two\n", {{"a", "one"}, {"b", "two"}}, ""},
      {"comments, blanks, CRLF", "# x\n\n  a\tone  \r\n", {{"a", "one"}}, ""},
      {"password with spaces", "a two words\n", {{"a", "two words"}}, ""},
      {"no final line feed", "a one", {{"a", "one"}}, ""},
      {"name alone", "a one\nb\n", {{"a", "one"}}, "line 2: wants \"NAME PASSWORD\""},
  };
  for (const auto& c : cases) {
    std::vector<BucketAccount> got;
    EXPECT_EQ(service::ParseBucketLines(c.text, got), c.error) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
