/*
 * Checks flock_holders, which turns lock-table text or a lock file's path into the pids holding a
 * flock on it, and holds_flock, which asks the same about one pid. The first test feeds fixed
 * text; the second takes a real lock in this process and follows it from a missing file to a
 * closed descriptor.
 */
#include "shared/file_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nolm::shared {
namespace {

TEST(FileLocks, FlockHoldersOfOneFile) {
  // Rows 3 and 4 each differ in one part: inode 12345 merely begins with 1234, and 08:01 is
  // another device, so a prefix or inode-only match would fail. The last row lacks a newline and
  // must still count.
  const std::string locks =
      "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234 0 EOF\n"
      "1: -> FLOCK  ADVISORY  WRITE 5151 fd:01:1234 0 EOF\n"
      "2: POSIX  ADVISORY  WRITE 6161 fd:01:1234 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 7171 fd:01:12345 0 EOF\n"
      "4: FLOCK  ADVISORY  WRITE 8181 08:01:1234 0 EOF\n"
      "5: OFDLCK ADVISORY  READ  -1 fd:01:1234 0 EOF\n"
      "6: FLOCK  ADVISORY  WRITE 9191 fd:01:1234 0 EOF";
  // Only the holders' flock lines of that device and inode: no waiter, no
  // POSIX or OFD lock, no other file.
  EXPECT_EQ(flock_holders(locks, ::gnu_dev_makedev(0xfd, 1), 1234),
            (std::vector<uint32_t>{4242, 9191}));
  EXPECT_EQ(flock_holders("", ::gnu_dev_makedev(0xfd, 1), 1234), std::vector<uint32_t>{});
}

TEST(FileLocks, TheHolderOfALiveLock) {
  testing::TempDir dir;
  const auto lock = dir / "serve.lock";
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_FALSE(holds_flock(self, lock)) << "no file";
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(holds_flock(self, lock)) << "open, not locked";
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(holds_flock(self, lock));
  EXPECT_EQ(flock_holders(lock), std::vector<std::uint32_t>{self});
  EXPECT_FALSE(holds_flock(self + 1, lock));
  EXPECT_FALSE(holds_flock(self, dir / "other.lock"));
  ::close(fd);
  EXPECT_FALSE(holds_flock(self, lock)) << "released with the descriptor";
  EXPECT_EQ(flock_holders(dir / "missing.lock"), std::vector<std::uint32_t>{});
}

}  // namespace
}  // namespace nolm::shared
