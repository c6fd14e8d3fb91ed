// The command line: parsing into the settings record, validation, help and settings block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace obxmain {

// A copy of the command line, the -p values then overwritten in argv so that
// /proc/PID/cmdline and ps stop showing them.
std::vector<std::string> TakeArguments(int argc, char** argv);

// Parses the command line (from TakeArguments) into gtype::GlobalUserInfo, validates it
// and prints the settings block unless -q. Ends the process on every usage error.
void UserInit(const std::vector<std::string>& args);

// Applies one dash-argument; advances index when the option took the next argument.
void gtype_set(const std::vector<std::string>& args, std::size_t& index);

// Validates and normalises the settings record.
void checkUserInfo();

// Prints the usage and help text and ends the process with status.
[[noreturn]] void PrintHelp(int status = 0);

void PrintUserInfo();

// "/a/./b/../c//" -> "/a/c": the lexical clean of an absolute path.
std::string cleanPath(std::string_view path);

// The UTF-8 text of one command-line byte: bytes above 127 stand for U+0080 to U+00FF.
std::string byteAsText(unsigned char byte);

}  // namespace obxmain
