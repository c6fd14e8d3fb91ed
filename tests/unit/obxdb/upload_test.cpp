// Reading the upload list file and which of its lines can be trusted.
#include "obxdb/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gtype/gtype.h"
#include "local_tree_fixture.h"

namespace obxdb {
namespace {

class UploadListTest : public LocalTreeTest {};

UploadListContent readListFile(const std::filesystem::path& file, const std::string& content) {
  {
    // The inner scope destroys the stream, which flushes and closes it, so all bytes are in the
    // file before it is opened for reading.
    std::ofstream out(file, std::ios::binary);
    out << content;
  }
  int fd = ::open(file.c_str(), O_RDONLY);
  UploadListContent read = readUploadList(fd);
  ::close(fd);
  return read;
}

// A line feed marks an entry as complete. In "b.txt\nc.t" the last three bytes may be the start of
// a longer name, so only b.txt is returned. The 5000-byte name checks that a line is put together
// from several reads.
TEST_F(UploadListTest, OnlyLinesEndedByALineFeedCount) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"new list", "", {}},
      {"complete lines", "b.txt\nc.txt\na/x.bin\n", {"b.txt", "c.txt", "a/x.bin"}},
      {"final bytes without a line feed name nothing", "b.txt\nc.t", {"b.txt"}},
      {"empty lines name nothing", "\n\nb.txt\n\n", {"b.txt"}},
      {"bytes kept as they are", "sp ace\t\xc3\xa9.txt\n", {"sp ace\t\xc3\xa9.txt"}},
      {"lines across the reader's buffer", std::string(5000, 'n') + "\nz\n",
       {std::string(5000, 'n'), "z"}},
  };
  for (const Case& c : cases) {
    // Opening the stream truncates the file, so every case replaces the list of the case before.
    UploadListContent read = readListFile(std::filesystem::path(dir_) / "list", c.content);
    EXPECT_EQ(read.Lines, c.lines) << c.name;
    EXPECT_EQ(read.Fatal_error, "") << c.name;
  }
}

// The loader has to give up on an error that does not go away; retrying it would hang this test.
TEST_F(UploadListTest, RecurringReadErrorEndsLoadingInsteadOfLooping) {
  // Reading a directory fails with the same error on every attempt.
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // The capture surrounds only the load, because the error is expected on standard output as well
  // as in Fatal_error.
  testing::internal::CaptureStdout();
  UploadListContent read = readUploadList(fd);
  std::string out = testing::internal::GetCapturedStdout();
  ::close(fd);
  EXPECT_NE(read.Fatal_error, "");
  EXPECT_TRUE(read.Lines.empty());
  EXPECT_NE(out.find(read.Fatal_error + "\n"), std::string::npos) << out;
}

// A path must be relative, with no empty, "." or ".." component and no slash at the end. Whole
// components are compared, so "..data" and ".hidden" pass while "a/../../x" does not.
TEST_F(UploadListTest, TrustsOnlyPathsTheWalkCanWrite) {
  struct Case {
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {"b.txt", true},      {"a/b/c.txt", true},  {"..data", true},   {"a/.hidden", true},
      {"", false},          {"/etc/passwd", false}, {"../x", false},  {"a/../../x", false},
      {"a/./b", false},     {"a//b", false},      {"a/", false},      {"..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isListablePath(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace obxdb
