/*
 * Checks how setting texts are parsed and how a run's counts become the closing summary line. The
 * parsers give nullopt for a text they don't know, leaving the choice of a default to the caller.
 */
#include "obxdb/run_report.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using obxdb::ProgressMode;

TEST(RunReportTest, ReadsTheSettingsTexts) {
  EXPECT_EQ(obxdb::parseProgressMode("log"), ProgressMode::Log);
  EXPECT_EQ(obxdb::parseProgressMode("summary"), ProgressMode::Summary);
  EXPECT_EQ(obxdb::parseProgressMode("terminal"), ProgressMode::Terminal);
  // The whole text must match, case included; spaces are not trimmed.
  for (const char* text : {"", "Log", "log ", "logs", "1"}) {
    EXPECT_EQ(obxdb::parseProgressMode(text), std::nullopt) << text;
  }
  EXPECT_EQ(obxdb::parseOnOff("1"), true);
  EXPECT_EQ(obxdb::parseOnOff("0"), false);
  for (const char* text : {"", "yes", "true", "01", " 1", "2"}) {
    EXPECT_EQ(obxdb::parseOnOff(text), std::nullopt) << text;
  }
}

TEST(RunReportTest, SummaryLineCountsBytesSecondsAndRate) {
  // Filled by position, so the order of the fields matters here. The rate is 2097152 bytes / 2.00
  // s = 1048576.
  obxdb::RunCounts counts{5, 2, 19995, 3, 4, 1, 0, 2097152};
  EXPECT_EQ(obxdb::summaryLine(counts, 2.0, false),
            "Summary: sent 5, fetched 2, skipped unchanged 19995, skipped for a reason 3, "
            "excluded 4, deleted 1, failed 0, 2097152 bytes in 2.00 s, 1048576 bytes/s\n");
  // Zero seconds must give a rate of 0 rather than a division by zero.
  EXPECT_EQ(obxdb::summaryLine(obxdb::RunCounts{}, 0.0, true),
            "Summary (dry run): sent 0, fetched 0, skipped unchanged 0, skipped for a reason 0, "
            "excluded 0, deleted 0, failed 0, 0 bytes in 0.00 s, 0 bytes/s\n");
}

}  // namespace
