/*
 * Feeds flockHolderIn() sample text in the layout of /proc/locks and checks the process id it
 * finds for a device and inode, or 0 when no line matches.
 */
#include "obxdb/run_lock.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace {

TEST(RunLockTest, FindsTheFlockHolderOfOneFile) {
  // Device numbers are listed in hex, so this one appears as fe:01, while the inode after it is
  // decimal.
  const dev_t dev = makedev(0xfe, 0x01);
  const char* locks =
      "1: POSIX  ADVISORY  WRITE 11 fe:01:77 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 22 fe:01:770 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 33 fe:01:77 0 EOF\n"
      "3: -> FLOCK  ADVISORY  WRITE 44 fe:01:77 0 EOF\n";
  struct Case {
    const char* name;
    const char* text;
    dev_t dev;
    ino_t ino;
    pid_t want;
  } cases[] = {
      {"the flock, not the POSIX lock nor a waiter", locks, dev, 77, 33},
      {"inode compared whole", locks, dev, 770, 22},
      {"other device", locks, makedev(8, 1), 77, 0},
      {"nothing listed", "", dev, 77, 0},
      {"damaged line", "1: FLOCK\n", dev, 77, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(obxdb::flockHolderIn(c.text, c.dev, c.ino), c.want) << c.name;
  }
}

}  // namespace
