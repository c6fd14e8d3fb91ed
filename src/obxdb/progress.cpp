// The progress line of a transfer, redrawn in place.
#include "obxdb/progress.h"

#include <string>
#include <utility>

#include "gtype/gtype.h"

namespace obxdb {

void redrawProgress(std::string& shown, std::string text) {
  if (gtype::GlobalUserInfo.NoPrintMsg) return;
  // One backspace per byte printed before steps the cursor back over the old text.
  gtype::PrintBytes(std::string(shown.size(), '\b') + text);
  shown = std::move(text);
}

}  // namespace obxdb
