// The one write-all loop: at the descriptor's position or at an offset, and its failures.
#include "gtype/write_all.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

std::string contentOf(int fd) {
  std::string content(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(fd, content.data(), content.size(), 0),
            static_cast<ssize_t>(content.size()));
  return content;
}

TEST(WriteAllTest, WritesAtThePositionOrAtAnOffsetWithoutMovingIt) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = ::fileno(file);
  // Larger than a pipe's or a socket's buffer would take at once.
  const std::string big(300000, 'a');
  EXPECT_EQ(gtype::WriteAll(fd, big), 0);
  EXPECT_EQ(gtype::WriteAll(fd, "tail"), 0);
  EXPECT_EQ(gtype::WriteAll(fd, "XY", 1), 0);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(big.size() + 4));
  EXPECT_EQ(contentOf(fd), "aXY" + big.substr(3) + "tail");
  EXPECT_EQ(gtype::WriteAll(fd, ""), 0);
  std::fclose(file);
}

TEST(WriteAllTest, ReturnsTheErrnoOfTheFailingWrite) {
  EXPECT_EQ(gtype::WriteAll(-1, "x"), EBADF);
  EXPECT_EQ(gtype::WriteAll(-1, "x", 0), EBADF);
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(gtype::WriteAll(fd, "x"), EBADF);
  ::close(fd);
  // A full device: the write fails rather than looping.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full >= 0) {
    EXPECT_EQ(gtype::WriteAll(full, "x"), ENOSPC);
    ::close(full);
  }
}

}  // namespace
