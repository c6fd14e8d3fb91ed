// What a name must be to travel through the list files and the service unchanged.
#pragma once

#include <string>
#include <string_view>

namespace obxdb {

// Why a local name cannot make the round trip to the service and back.
enum class NameProblem {
  None,
  NotUtf8,   // listings are JSON, which carries only UTF-8: it would come back changed
  LineFeed,  // a list file line would read back as two names
};

// The first problem of a local name, NotUtf8 before LineFeed.
NameProblem localNameProblem(std::string_view name);

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isValidUtf8(std::string_view text);

// The text with line feeds and NUL bytes shown as \n and \0, and bytes that are not part of
// valid UTF-8 as \xhh, so a notice stays one line of readable text.
std::string printableName(std::string_view text);

}  // namespace obxdb
