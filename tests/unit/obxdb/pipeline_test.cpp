// The depth setting's accepted values.
#include "obxdb/pipeline.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace obxdb {
namespace {

TEST(PipelineDepthTest, AcceptsWholeNumbersFromOneToTheMaximum) {
  struct Case {
    std::string_view text;
    std::optional<int> depth;
  };
  const Case cases[] = {
      {"1", 1},          {"8", 8},          {"16", 16},      {"0", std::nullopt},
      {"17", std::nullopt}, {"-4", std::nullopt}, {"", std::nullopt}, {"8x", std::nullopt},
      {" 8", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePipelineDepth(c.text), c.depth) << c.text;
}

}  // namespace
}  // namespace obxdb
