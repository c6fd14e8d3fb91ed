// kovad: a local bucket storage service for obxtool.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "service/durable.h"
#include "service/server.h"
#include "service/settings.h"

int main(int argc, char** argv) {
  // Whatever the caller's umask: what kovad creates (the data folder, every
  // folder and file below it) is for kovad's user only.
  umask(077);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const service::SettingsResult parsed = service::ParseSettings(args);
  if (parsed.Value.Show_help) {
    std::fputs(service::UsageText().c_str(), stdout);
    return 0;
  }
  if (!parsed.Error.empty()) {
    std::fprintf(stderr, "kovad: %s\n%s", parsed.Error.c_str(), service::UsageText().c_str());
    return 1;
  }
  for (const auto& warning : parsed.Warnings) {
    std::fprintf(stderr, "kovad: warning: %s\n", warning.c_str());
  }
  service::SetSyncing(parsed.Value.Sync);
  return service::RunService(parsed.Value);
}
