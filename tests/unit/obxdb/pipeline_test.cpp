// The depth setting's accepted values and the window the link's round trip gives.
#include "obxdb/pipeline.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
      {"17", 17},        {"32", 32},        {"33", std::nullopt}, {"64", std::nullopt},
      {"-4", std::nullopt}, {"", std::nullopt}, {"8x", std::nullopt},
      {" 8", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePipelineDepth(c.text), c.depth) << c.text;
}

TEST(PipelineDepthTest, AnInvalidValueIsNamedWithTheValueUsed) {
  struct Case {
    std::string_view text;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"8", std::nullopt},
      {"", std::nullopt},  // set but empty counts as not set
      {"64", "Warnning: OBXTOOL_PIPELINE_DEPTH=64 is not a whole number from 1 to 32, 16 is used\n"},
      {"abc", "Warnning: OBXTOOL_PIPELINE_DEPTH=abc is not a whole number from 1 to 32, 16 is used\n"},
      {"0", "Warnning: OBXTOOL_PIPELINE_DEPTH=0 is not a whole number from 1 to 32, 16 is used\n"},
      {"4\n", "Warnning: OBXTOOL_PIPELINE_DEPTH=4\\n is not a whole number from 1 to 32, 16 is used\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invalidSettingWarning("OBXTOOL_PIPELINE_DEPTH", c.text, 1, 32, 16), c.line) << c.text;
  }
}

}  // namespace
}  // namespace obxdb
