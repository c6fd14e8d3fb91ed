// The download list file: its index record, how a stored file reads back, and the
// in-place rewrite of the index.
#include "obxdb/download_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "gtype/gtype.h"
#include "local_tree_fixture.h"
#include "obxdb/paths.h"
#include "obxdb/state.h"

namespace obxdb {
namespace {

// Checks the list format first on strings in memory, then on a real file in the fixture's
// directory. The format is a 30-byte index record followed by one entry per line, and the fixed
// record length is what lets the index be rewritten without moving the entries. This helper builds
// the expected record independently of buildIndexRecord; its argument may have at most 29
// characters, or the padding length would wrap around. The file tests share the descriptor fp with
// the code they call, so each opens it before using the list and TearDown closes what is left.
std::string record(const std::string& digits) {
  return digits + std::string(29 - digits.size(), 'x') + "\n";
}

TEST(IndexRecordTest, DigitsThenLettersXThenLineFeedInThirtyBytes) {
  struct Case {
    std::int64_t index;
    std::string digits;
  };
  const Case cases[] = {
      {0, "0"},
      {3, "3"},
      {12345, "12345"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
  };
  for (const Case& c : cases) {
    std::string built = buildIndexRecord(c.index);
    EXPECT_EQ(built.size(), IndexRecordSize) << c.digits;
    EXPECT_EQ(built, record(c.digits)) << c.digits;
    // The largest index has 19 digits and so gets 10 letters x; reading it back shows that the
    // padding is not taken for part of the number.
    ListFileContent back = parseDownloadList(built);
    EXPECT_EQ(back.State, ListFileState::Loaded) << c.digits;
    EXPECT_EQ(back.Index, c.index) << c.digits;
  }
}

TEST(DownloadListParseTest, ReadsIndexAndEntriesOrRefusesWhatItNeverWrote) {
  struct Case {
    const char* name;
    std::string content;
    ListFileState state;
    std::int64_t index;
    std::vector<std::string> entries;
  };
  // Length alone does not decide the state: 10 bytes with no line feed count as Empty, but
  // "5xx\na\nb\n", also under 30 bytes, has one too early and is BadIndex. Every state but Loaded
  // is expected to give index 0 and no entries, even where good lines came before the damage.
  const Case cases[] = {
      {"new empty file", "", ListFileState::Empty, 0, {}},
      {"record without its line feed", "0xxxxxxxxx", ListFileState::Empty, 0, {}},
      {"empty server folder", record("0"), ListFileState::Loaded, 0, {}},
      {"entries in order", record("2") + "b\na/c d\nlogs/x\n", ListFileState::Loaded, 2,
       {"b", "a/c d", "logs/x"}},
      {"last line cut short is dropped", record("1") + "a\nb/partial", ListFileState::Loaded, 1,
       {"a"}},
      {"carriage return stays in a name", record("0") + "a\r\n", ListFileState::Loaded, 0,
       {"a\r"}},
      {"plus sign accepted", record("+7") + "a\n", ListFileState::Loaded, 7, {"a"}},
      {"index past the end stands", record("9") + "a\n", ListFileState::Loaded, 9, {"a"}},
      {"letters in the index", record("abc") + "a\n", ListFileState::BadIndex, 0, {}},
      {"x inside the digits", record("1x2") + "a\n", ListFileState::BadIndex, 0, {}},
      {"no digits at all", std::string(29, 'x') + "\na\n", ListFileState::BadIndex, 0, {}},
      {"negative index", record("-1") + "a\n", ListFileState::BadIndex, 0, {}},
      {"record of the wrong length", "5xx\na\nb\n", ListFileState::BadIndex, 0, {}},
      {"empty entry line at the end", record("1") + "a\n\n", ListFileState::Damaged, 0, {}},
      {"empty entry line inside", record("1") + "a\n\nb\n", ListFileState::Damaged, 0, {}},
      {"stopped while writing entries", std::string(30, '\0') + "a\nb\n",
       ListFileState::Unfinished, 0, {}},
  };
  for (const Case& c : cases) {
    ListFileContent got = parseDownloadList(c.content);
    EXPECT_EQ(got.State, c.state) << c.name;
    EXPECT_EQ(got.Index, c.index) << c.name;
    EXPECT_EQ(got.Entries, c.entries) << c.name;
    EXPECT_EQ(got.Count, static_cast<std::int64_t>(c.entries.size())) << c.name;
    // Only BadIndex carries an error text; Damaged and Unfinished are told apart by State alone.
    EXPECT_EQ(got.Error.empty(), c.state != ListFileState::BadIndex) << c.name;
    // A file is read in pieces: wherever they end, it reads the same, and without keeping
    // the entries it still counts them.
    ListFileScan bytewise(false);
    // The view points at the loop's own copy of the byte and is valid only during this call, so a
    // half-read record or line has to be carried over inside the scan.
    for (char byte : c.content) bytewise.feed(std::string_view(&byte, 1));
    ListFileContent counted = bytewise.finish();
    EXPECT_EQ(counted.State, got.State) << c.name;
    EXPECT_EQ(counted.Index, got.Index) << c.name;
    EXPECT_EQ(counted.Count, got.Count) << c.name;
    EXPECT_TRUE(counted.Entries.empty()) << c.name;
    EXPECT_EQ(counted.Error, got.Error) << c.name;
  }
}

// Points Local_path at the test's directory, because RemoveDownloadCacheFile takes no path and
// must arrive at the same file as list_path_.
class DownloadListFileTest : public LocalTreeTest {
 protected:
  void SetUp() override {
    LocalTreeTest::SetUp();
    gtype::GlobalUserInfo.Local_path = dir_;
    list_path_ = dir_ + "/" + DownloadListName;
  }
  void TearDown() override {
    // Resetting fp after the close keeps the next test from using a descriptor number that may by
    // then belong to another file.
    if (fp >= 0) ::close(fp);
    fp = -1;
    LocalTreeTest::TearDown();
  }
  // Reads through a stream of its own, so the position of fp stays where the test put it.
  std::string readAll() {
    std::ifstream in(list_path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::string list_path_;
};

TEST_F(DownloadListFileTest, IndexRewriteLeavesEntriesInPlace) {
  const std::string entries = "a\nsub/b.txt\nsub/deeper/c\n";
  { std::ofstream(list_path_, std::ios::binary) << buildIndexRecord(0) << entries; }
  fp = ::open(list_path_.c_str(), O_RDWR);
  ASSERT_GE(fp, 0);
  // The descriptor's position sits behind the entries, as after loading.
  ASSERT_GT(::lseek(fp, 0, SEEK_END), 0);
  // Going from 12345 to 2 shows that the whole record is rewritten: writing the new digit alone
  // would leave "22345".
  for (std::int64_t index : {1, 3, 12345, 2}) {
    writeDownloadIndex(index);
    EXPECT_EQ(readAll(), buildIndexRecord(index) + entries) << index;
  }
}

TEST_F(DownloadListFileTest, ListIsReadFromTheFileInAnyOrderWithoutHoldingIt) {
  // More entries than are kept in memory, of lengths that cross the read buffer's edges.
  const std::size_t count = 3 * DownloadList::KeptBehind + 17;
  // The number at the end keeps names distinct while the run of n varies their length: 302 gives
  // "dir1/nn302".
  auto name = [](std::size_t i) { return "dir" + std::to_string(i % 7) + "/" + std::string(i % 300, 'n') + std::to_string(i); };
  {
    std::ofstream out(list_path_, std::ios::binary);
    out << buildIndexRecord(5);
    for (std::size_t i = 0; i < count; ++i) out << name(i) << "\n";
  }
  fp = ::open(list_path_.c_str(), O_RDWR);
  ASSERT_GE(fp, 0);
  DownloadList list;
  // Starting at IndexRecordSize skips the record, so entry 0 is the first line after it.
  list.readFrom(fp, static_cast<std::int64_t>(IndexRecordSize), count, list_path_);
  ASSERT_EQ(list.size(), count);
  for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(list[i], name(i)) << i;
  // An entry held while the next ones are read stays as it was.
  const std::string& held = list[100];
  // Reads KeptBehind - 1 further entries, the last being 99 + KeptBehind, so entry 100 is still
  // among those kept and the reference remains valid.
  for (std::size_t i = 101; i < 100 + DownloadList::KeptBehind; ++i) ASSERT_EQ(list[i], name(i));
  EXPECT_EQ(held, name(100));
  // Going back past what is kept reads the file again; the index record may change between.
  writeDownloadIndex(6);
  // The order forces jumps both ways: back to the start, on to the last entry, back to the second,
  // then to the middle.
  for (std::size_t i : {std::size_t{0}, count - 1, std::size_t{1}, count / 2}) {
    EXPECT_EQ(list[i], name(i)) << i;
  }
  list.clear();
  EXPECT_EQ(list.size(), 0u);
  list.push_back("held");
  // Entry 0 of the file was "dir0/0", so getting "held" shows that clear also let go of the file.
  EXPECT_EQ(list[0], "held");
}

TEST_F(DownloadListFileTest, RemoveClosesAndDeletesAndIsQuietWhenMissing) {
  { std::ofstream(list_path_, std::ios::binary) << buildIndexRecord(0); }
  fp = ::open(list_path_.c_str(), O_RDWR);
  ASSERT_GE(fp, 0);
  ::testing::internal::CaptureStdout();
  RemoveDownloadCacheFile();
  // The second call finds fp at -1 and the file gone, and must accept both without a message.
  RemoveDownloadCacheFile();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(fp, -1);
  EXPECT_FALSE(std::filesystem::exists(list_path_));
  // Without an open list nothing is written anywhere.
  writeDownloadIndex(4);
  EXPECT_FALSE(std::filesystem::exists(list_path_));
}

}  // namespace
}  // namespace obxdb
