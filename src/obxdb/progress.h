// The progress line of a transfer, redrawn in place.
#pragma once

#include <string>

namespace obxdb {

// Draws text over shown (the text drawn last on this line) and makes it the new shown;
// prints nothing under -q.
void redrawProgress(std::string& shown, std::string text);

}  // namespace obxdb
