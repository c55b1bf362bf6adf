// Whom the serve token may go to: the data directory and token private to
// this user, the listener on the port this user's and the named server's.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shared/serve_owner.h"
#include "support/loopback_ports.h"
#include "support/temp_dir.h"

namespace nolm::shared {
namespace {

namespace fs = std::filesystem;

// The port is on the first line and the pid on the third; the second may be empty. Missing lines,
// a port that is not a number, is 0 or exceeds 65535, and a pid of 0 each give no result.
TEST(ServeOwner, ReadsServePortAndTheListenerRow) {
  EXPECT_EQ(read_serve_port("7317\n123.4\n42\n")->port, 7317);
  EXPECT_EQ(read_serve_port("7317\n\n42\n")->pid, 42u);
  for (std::string_view bad : {"", "7317\n", "x\n\n1\n", "70000\n\n1\n", "7317\n\n0\n", "0\n\n1\n"})
    EXPECT_EQ(read_serve_port(bad), std::nullopt) << bad;
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:1C95 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "555 1\n"
      "   1: 00000000:1C96 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "556 1\n"
      "   2: 0100007F:1C97 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 "
      "557 1\n";
  auto row = find_loopback_listener(table, 7317);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->uid, 1000u);
  EXPECT_EQ(row->inode, 555u);
  EXPECT_EQ(find_loopback_listener(table, 7318), std::nullopt);  // all addresses, not loopback
  EXPECT_EQ(find_loopback_listener(table, 7319), std::nullopt);  // not listening
}

// Sets up the state that passes: a private folder, a private token, and a real listener owned by
// this process. The modes are set by chmod, as those of newly made files depend on the umask.
class ServeOwnerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    ::chmod(data_.c_str(), 0700);
    nolm::testing::write_file(data_ / "serve-token", "t");
    ::chmod((data_ / "serve-token").c_str(), 0600);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    port_ = nolm::testing::bind_any_loopback_port(fd_);
    ::listen(fd_, 1);
  }
  void TearDown() override { ::close(fd_); }
  nolm::testing::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Breaks one condition at a time and restores it before the next, so each refusal has a single
// cause.
TEST_F(ServeOwnerFiles, PassesOnlyWhenEverythingHolds) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_TRUE(check_serve_owner(data_, {port_, self}));
  // A listener that another process holds.
  auto other = check_serve_owner(data_, {port_, static_cast<std::uint32_t>(::getppid())});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "the listener on 127.0.0.1:" + std::to_string(port_) +
                               " is not the server that serve-port names");
  ::chmod((data_ / "serve-token").c_str(), 0644);
  auto open_token = check_serve_owner(data_, {port_, self});
  ASSERT_FALSE(open_token);
  EXPECT_EQ(open_token.error(),
            "the token file " + (data_ / "serve-token").string() + " is not private (mode 0644)");
  ::chmod((data_ / "serve-token").c_str(), 0600);
  ::chmod(data_.c_str(), 0755);
  EXPECT_FALSE(check_serve_owner(data_, {port_, self}));
  ::chmod(data_.c_str(), 0700);
  ::close(fd_);
  // TearDown would otherwise close the old number again, which by then may belong to another file.
  fd_ = -1;
  auto none = check_serve_owner(data_, {port_, self});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "nothing listens on 127.0.0.1:" + std::to_string(port_));
}

}  // namespace
}  // namespace nolm::shared
