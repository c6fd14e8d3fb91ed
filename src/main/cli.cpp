// The command line: parsing into the settings record, validation, help and settings block.
#include "main/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gtype/gtype.h"
#include "main/password.h"
#include "obxdb/local_fs.h"
#include "obxdb/paths.h"
#include "obxdb/pipeline.h"
#include "obxdb/state_dir.h"
#include "obxdb/run_report.h"
#include "request/bucket_name.h"
#include "request/request.h"

namespace obxmain {

namespace {

// UserInit fills this from args[0] before anything can call PrintHelp, which prints it in the
// usage line.
std::string program_name;
// Records that -p was present rather than what it held, so an empty password given with -p still
// differs from no -p at all.
bool password_given = false;

const char* boolText(bool value) { return value ? "true" : "false"; }

// Takes the value of -b, -p or -c; ends the process when the option is the last argument.
std::string optionValueOrExit(const std::vector<std::string>& args, std::size_t& index,
                              const char* missing_message) {
  // With five arguments and -b at index 4, 4 + 1 >= 5 holds and the process ends. The value itself
  // is not examined, so one that starts with '-' is accepted.
  if (index + 1 >= args.size()) {
    gtype::PrintAndExit(gtype::ExitUsage, "%s", missing_message);
  }
  // This moves the caller's index too, so the loop in UserInit does not meet the value again as an
  // option or a path.
  ++index;
  return args[index];
}

// The working directory joined with a relative path, or the error text.
bool absolutePath(const std::string& path, std::string& out, std::string& error_text) {
  // An absolute path never needs the working directory, so it still resolves when getcwd would
  // fail.
  if (!path.empty() && path[0] == '/') {
    out = cleanPath(path);
    return true;
  }
  std::vector<char> buffer(4096);
  // ERANGE means the buffer is too small, so it doubles (4096, 8192, ...) and tries again; any
  // other errno, such as for a removed directory, is final.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      error_text = obxdb::errnoText(errno);
      return false;
    }
    buffer.resize(buffer.size() * 2);
  }
  // From /home/a, "../b" becomes "/home/b" and the default "." becomes "/home/a".
  out = cleanPath(std::string(buffer.data()) + "/" + path);
  return true;
}

// Each -p value is overwritten in place so /proc/PID/cmdline and ps stop showing it.
void hidePasswords(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-p") == 0) {
      // The length is measured before the bytes are cleared, so the write stays within this one
      // argument and leaves its terminator alone.
      std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
      ++i;
    }
  }
}

}  // namespace

// Treats a byte from 0x80 up as the code point of the same number and encodes it as two bytes of
// UTF-8, so the error message stays valid text. For 0xE9, 0xE9 >> 6 is 3 and gives 0xC3, and the
// low six bits 0x29 give 0xA9.
std::string byteAsText(unsigned char byte) {
  if (byte < 0x80) return std::string(1, static_cast<char>(byte));
  std::string text;
  text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
  text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  return text;
}

// Works on the text alone: symbolic links are not resolved, so "/a/link/.." is "/a" wherever link
// points. The result starts with '/' and ends with one only when it is the root. For example,
// "/a//b/./../c" gives "/a/c".
std::string cleanPath(std::string_view path) {
  // These views point into path, so the caller's text must outlive the call; the temporary string
  // absolutePath passes does.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // When the last part ends at path.size(), start becomes size + 1 and the loop stops. An empty
  // path makes one pass, adds nothing and comes out as "/".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // At the root there is nothing to drop, so "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += "/";
    out += part;
  }
  return out.empty() ? "/" : out;
}

// Does not return: callers print their error first and rely on this to end the process with
// status.
void PrintHelp(int status) {
  gtype::Print("Usage: %s -b BucketName -p Password [OPTION]... Command [LocalPath] ServerPath\n",
               program_name.c_str());
  // The help text is itself the printf format, so a percent sign added to it must be written
  // twice.
  gtype::PrintAndExit(
      status,
      "\t-b: Bucket Name\n"
      "\t-p: Bucket Password\n"
      "\t-c: Cluster KOVA-MY, KOVA-MY by default\n"
      "\t-u: When upload/download files with the same modification date, it will be skipped\n"
      "\t-q: Hide the print information\n"
      "\t-n: continue to upload/download the next one without stopping after an error\n"
      "\t-r: The recursive delete the directory\n"
      "\t-s: Using the SSL connection\n"
      "\t-m: Calculate the MD5 value of the uploaded file\n"
      "\t-v: Show version\n"
      "\t-d: Delete extraneous files from dest dirs\n"
      "\t-h: Show help\n"
      "\tCommand: upload\u3001download\u3001sync_mtime\u3001delete\u3001list\u3001mkdir\n"
      "\tLocalPath: The default path for the current directory\n"
      "\tServerPath: Server Path, Root directory \"/\"\n");
}

// Handles one argument and moves index on when the option takes a value. Flags may be joined, so
// "-rs" sets Recursive and Ssl, but -b, -p and -c count only as whole arguments: "-bname" reaches
// the switch and is refused at 'b'.
void gtype_set(const std::vector<std::string>& args, std::size_t& index) {
  gtype::UserInfo& info = gtype::GlobalUserInfo;
  const std::string& arg = args[index];
  if (arg == "-b") {
    info.User = optionValueOrExit(args, index, "Error: not found bucketname.\n");
    return;
  }
  if (arg == "-p") {
    info.Passwd = optionValueOrExit(args, index, "Error: not found bucket password.\n");
    password_given = true;
    return;
  }
  if (arg == "-c") {
    info.Cluster = optionValueOrExit(args, index, "Error: not found bucket Cluster.\n");
    return;
  }
  // Every '-' is skipped wherever it stands, so "--help" shows the help at its 'h' and a lone "-"
  // changes nothing. The unsigned type gives byteAsText values from 0 to 255.
  for (unsigned char letter : arg) {
    switch (letter) {
      case '-': break;
      case 'd': info.DeleteExtraneousFiles = true; break;
      case 'm': info.Md5 = true; break;
      case 'n': info.SkipLastFile = true; break;
      case 'q': info.NoPrintMsg = true; break;
      case 'r': info.Recursive = true; break;
      case 's': info.Ssl = true; break;
      case 'u': info.CompareMtime = true; break;
      case 'v':
        gtype::PrintAndExit(0, "OBXTool version: %s\n", std::string(gtype::Version).c_str());
      case 'h': PrintHelp(0);
      default:
        gtype::Print("Error: -%s does not support", byteAsText(letter).c_str());
        PrintHelp(gtype::ExitUsage);
    }
  }
}

namespace {

// The server-side checks of an upload and of -d: both HEAD the server path, so the
// password is asked for first, once the local checks passed.
void checkServerPathOrExit(gtype::UserInfo& info) {
  if (info.Active == "upload" || info.DeleteExtraneousFiles) ObtainPassword(password_given);
  if (info.Active == "upload") {
    gtype::ObxFileInfo server;
    if (request::HeadFile(info.Server_path, server) == 1 &&
        info.Local_path_is_dir != (server.Ftype == "folder")) {
      gtype::PrintAndExit(
          gtype::ExitUsage,
          "Error: Localpath and serverpath must be the same type (file or folder)\n");
    }
  }
  if (info.DeleteExtraneousFiles) {
    gtype::ObxFileInfo server;
    if (request::HeadFile(info.Server_path, server) == 0) {
      // With nothing on the server to delete, -d is switched off rather than refused, and the
      // settings block then shows it as false.
      info.DeleteExtraneousFiles = false;
    } else if (!(info.Local_path_is_dir && server.Ftype == "folder")) {
      gtype::PrintAndExit(
          gtype::ExitUsage,
          "Warnning:  Both localpath and serverpath must be folder when -d (Delete Extraneous "
          "Files) is used.\n\n");
    }
  }
}

}  // namespace

// Changes the settings as well as checking them: the local path becomes absolute, trailing slashes
// leave the server path, and -d may be cleared. It returns only when each check has passed.
void checkUserInfo() {
  gtype::UserInfo& info = gtype::GlobalUserInfo;
  gtype::LocalFileInfo local;
  // Runs whatever the command, so the destination of a download must exist beforehand too.
  if (obxdb::GetLoaclPathInfo(info.Local_path, local, gtype::ExitUsage) == 0) {
    gtype::Print("Error: localpath %s not exist.\n\n", info.Local_path.c_str());
    PrintHelp(gtype::ExitUsage);
  }
  info.Local_path_is_dir = local.Isdir;
  std::string absolute, error_text;
  if (!absolutePath(info.Local_path, absolute, error_text)) {
    gtype::Print("Error: localpath %s get Abs error:%s.\n\n", info.Local_path.c_str(),
                 error_text.c_str());
    PrintHelp(gtype::ExitUsage);
  }
  info.Local_path = absolute;
  while (!info.Server_path.empty() && info.Server_path.back() == '/') info.Server_path.pop_back();
  // assign, not = "/": g++ 12 takes the latter for an overlapping copy (-Wrestrict).
  if (info.Server_path.empty()) info.Server_path.assign(1, '/');

  // The bucket name goes into the host of data URLs and the path of management URLs
  // unencoded; anything else could redirect requests to another host or bucket.
  if (!request::isSafeBucketName(info.User)) {
    gtype::PrintAndExit(
        gtype::ExitUsage,
        "Error: bucket name %s not support, use only letters, digits, '-', '_' and '.'.\n",
        info.User.c_str());
  }

  // Where the resume files go is settled before anything is sent.
  if (info.Active == "upload") obxdb::PrepareUploadStateOrExit();
  // Needs the bucket name checked, the server path trimmed and Local_path_is_dir set, because it
  // sends requests and compares types with them.
  checkServerPathOrExit(info);
  // A command added here also needs a branch in main, which otherwise does nothing for it and
  // exits with the final status.
  static const char* const commands[] = {"upload", "download", "delete", "mkdir", "list", "sync_mtime"};
  bool known = false;
  for (const char* command : commands) known = known || info.Active == command;
  if (!known) {
    gtype::Print("Error: Command %s not support.\n\n", info.Active.c_str());
    PrintHelp(gtype::ExitUsage);
  }
  if (info.Cluster != "KOVA-MY") {
    gtype::Print("Error: Cluster %s not support.\n\n", info.Cluster.c_str());
    PrintHelp(gtype::ExitUsage);
  }
  // For commands other than upload, without -d, this is the first call, placed so that a mistyped
  // command or cluster ends the run earlier.
  ObtainPassword(password_given);
}

void PrintUserInfo() {
  const gtype::UserInfo& info = gtype::GlobalUserInfo;
  gtype::Print("Command:%s\n", info.Active.c_str());
  gtype::Print("Bucket:%s\n", info.User.c_str());
  // Prints one asterisk for each byte, never the password.
  gtype::Print("Passwd:%s\n", std::string(info.Passwd.size(), '*').c_str());
  gtype::Print("LocalPath:%s (%s)\n", info.Local_path.c_str(), info.Local_path_is_dir ? "Dir" : "File");
  gtype::Print("ServerPath:%s\n", info.Server_path.c_str());
  gtype::Print("Cluster:%s\n", info.Cluster.c_str());
  gtype::Print("SSL:%s\n", boolText(info.Ssl));
  gtype::Print("MD5:%s\n", boolText(info.Md5));
  gtype::Print("DeleteExtraneousFiles:%s\n", boolText(info.DeleteExtraneousFiles));
  gtype::Print("SkipLastFile:%s\n", boolText(info.SkipLastFile));
  gtype::Print("NoPrintMsg:%s\n", boolText(info.NoPrintMsg));
  gtype::Print("Recursive:%s\n", boolText(info.Recursive));
  gtype::Print("CompareMtime:%s\n\n", boolText(info.CompareMtime));
}

std::vector<std::string> TakeArguments(int argc, char** argv) {
  // The copy must come before hidePasswords, or the -p value would arrive here already blanked.
  std::vector<std::string> args(argv, argv + argc);
  hidePasswords(argc, argv);
  return args;
}

void UserInit(const std::vector<std::string>& args) {
  program_name = args.empty() ? "" : args[0];
  if (args.size() <= 1) PrintHelp(0);
  // Starting from a fresh record and flag keeps settings of an earlier call from carrying over.
  gtype::GlobalUserInfo = gtype::UserInfo{};
  password_given = false;
  std::vector<std::string> positional;
  for (std::size_t index = 1; index < args.size(); ++index) {
    // Options may stand before, between or after the paths. A local path that starts with '-' has
    // to be written as "./-name", while an empty argument counts as positional.
    if (!args[index].empty() && args[index][0] == '-') {
      gtype_set(args, index);
    } else {
      positional.push_back(args[index]);
    }
  }
  if (positional.size() < 2) {
    gtype::Print("Error: not found active or serverPath.\n\n");
    PrintHelp(gtype::ExitUsage);
  }
  gtype::UserInfo& info = gtype::GlobalUserInfo;
  info.Active = positional[0];
  // "upload dir /x" names both paths; "upload /x" leaves Local_path at its default, ".".
  if (positional.size() == 3) {
    info.Local_path = positional[1];
    info.Server_path = positional[2];
  } else {
    info.Server_path = positional[1];
  }
  // After -h and -v, which need no service, and before the checks that ask it.
  request::CheckServiceHostOrExit();
  // The tree commands' workers get ready while the checks' requests wait for answers.
  const std::string& active = info.Active;
  if (active == "upload" || active == "download" || active == "sync_mtime" ||
      (active == "delete" && info.Recursive)) {
    obxdb::prepareWorkers(obxdb::PreparedWorkers);
  }
  checkUserInfo();
  // Printed after the checks, so it shows the absolute local path and the -d setting actually in
  // force.
  if (!info.NoPrintMsg && !obxdb::LogModeLeavesOutSettings(info.Active)) PrintUserInfo();
}

}  // namespace obxmain
