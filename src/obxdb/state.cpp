// Definitions of the engine's process-wide state; one command runs per process.
#include "obxdb/state.h"

namespace obxdb {

std::unordered_map<std::string, int> Uploadlist;
std::vector<std::string> Downloadlist;
std::vector<std::int64_t> Downloadlistsize;
std::int64_t Downloadlistoffset = 0;
int fp = -1;
std::int64_t tcount = 0;
std::int64_t scount = 0;

}  // namespace obxdb
