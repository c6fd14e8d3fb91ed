#include "obxdb/server_walk.h"

#include <gtest/gtest.h>

#include <string>

#include "gtype/gtype.h"

namespace {

TEST(IterLeadsOnTest, RefusesIteratorsThatWouldRefetchAPage) {
  const std::string end(gtype::ListEndIter);
  struct IterCase {
    std::string sent;
    std::string got;
    bool want;
  };
  const IterCase cases[] = {
      {"", "abc", true}, {"abc", "abd", true}, {"", end, true},       {"abc", end, true},
      {"", "", false},   {"abc", "", false},   {"abc", "abc", false},
  };
  for (const IterCase& c : cases) {
    EXPECT_EQ(obxdb::iterLeadsOn(c.sent, c.got), c.want)
        << '"' << c.sent << "\" -> \"" << c.got << '"';
  }
}

}  // namespace
