// Listening sockets from /proc/net tables: the address rules, the owners, and
// the machine's real table.

#include "platform/listening_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shared/process_table.h"
#include "support/temp_dir.h"

namespace nolm::platform {
namespace {

// The column titles that open a /proc/net table. The parser has to pass over this line without
// taking it for a socket.
constexpr std::string_view kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// Only the local address, the state and the inode matter to these tests; the other columns are
// fixed filler that keeps the inode in its place.
std::string row(std::string_view local, std::string_view state, std::uint64_t inode) {
  return "   0: " + std::string(local) + " 00000000:0000 " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(inode) +
         " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(ListenRows, AddressesAndStates) {
  std::string four = std::string(kHeading) + row("0100007F:0BB8", "0A", 1) +  // 127.0.0.1:3000
                     row("00000000:1F90", "0A", 2) +                          // 0.0.0.0:8080
                     row("0200007F:0050", "0A", 3) +                          // 127.0.0.2:80
                     row("0100A8C0:0051", "0A", 4) +                          // 192.168.0.1
                     row("0100007F:0052", "01", 5) +                          // established
                     row("0100007F:zz", "0A", 6) + "   9: truncated\n";
  EXPECT_EQ(parse_listen_rows(four, false),
            (std::vector<ListenRow>{{1, 3000}, {2, 8080}, {3, 80}}));
  std::string six = std::string(kHeading) +
                    row("00000000000000000000000000000000:1435", "0A", 7) +  // :: port 5173
                    row("00000000000000000000000001000000:0016", "0A", 8) +  // ::1 port 22
                    row("0000000000000000FFFF00000100007F:0017", "0A", 9) +  // ::ffff:127.0.0.1
                    row("000080FE000000000000000001000000:0018", "0A", 10);  // fe80::1
  // Only `::` and `::1` are taken. The IPv4-mapped loopback address is left out, although its
  // plain form counts in the IPv4 table.
  EXPECT_EQ(parse_listen_rows(six, true), (std::vector<ListenRow>{{7, 5173}, {8, 22}}));
  EXPECT_TRUE(parse_listen_rows("", false).empty());
  // An IPv6-width address in the IPv4 table is not taken.
  EXPECT_TRUE(parse_listen_rows(six, false).empty());
}

TEST(ListenRows, OwnersComeFromTheFdLinksOfAFixtureTree) {
  nolm::testing::TempDir proc;
  using namespace std::string_literals;
  std::filesystem::create_directories(proc / "net");
  nolm::testing::write_file(proc / "net/tcp",
                            std::string(kHeading) + row("0100007F:0BB8", "0A", 11) +
                                row("00000000:0BB9", "0A", 12) + row("00000000:0BBA", "0A", 13));
  nolm::testing::write_file(
      proc / "net/tcp6",
      std::string(kHeading) + row("00000000000000000000000000000000:0BB8", "0A", 14));
  // Builds the parts of a /proc entry used here: the fd links, the command line and, if asked for,
  // the stat row.
  auto process = [&](std::uint32_t pid, std::uint32_t parent, std::vector<std::uint64_t> inodes,
                     bool with_stat) {
    auto dir = proc / std::to_string(pid);
    std::filesystem::create_directories(dir / "fd");
    std::string stat = std::to_string(pid) + " (srv) S " + std::to_string(parent);
    // pid, name, state and parent are fields 1 to 4 of a stat row; this fills 5 to 22, the last
    // being the start time.
    for (int f = 5; f <= 22; ++f) stat += " 1";
    if (with_stat) nolm::testing::write_file(dir / "stat", stat);
    // The `s` suffix keeps the embedded NULs; as a plain C string the text would end after "node".
    nolm::testing::write_file(dir / "cmdline", "node\0server.js\0"s);
    int fd = 3;
    for (auto inode : inodes) {
      // The link's text alone ties a process to an inode, in the form the kernel uses, such as
      // `socket:[11]`. The target need not exist.
      std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]",
                                      dir / "fd" / std::to_string(fd++));
    }
    // A descriptor that is no socket, which must not disturb the search for owners.
    std::filesystem::create_symlink("/dev/null", dir / "fd/0");
  };
  // Process 100 owns port 3000 in both tables, through inodes 11 and 14, and so is listed twice:
  // the IPv4 rows come first, then the IPv6 one.
  process(100, 1, {11, 14}, true);
  process(200, 1, {12}, false);  // ended before the names were read
  // 13 has no owner: it is left out.
  auto listeners = listening_ports(proc.path());
  // Named by the executable (here the stat row's short name), not the command line.
  EXPECT_EQ(listeners,
            (std::vector<Listener>{{"srv", 100, 3000}, {"", 200, 3001}, {"srv", 100, 3000}}));
}

TEST(ListeningPorts, FindsOurOwnLoopbackListenerAndNotAnOtherAddress) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto port = ntohs(addr.sin_port);
  const auto self = static_cast<std::uint32_t>(::getpid());
  bool found = false;
  // The real table may hold other programs' listeners too, so only entries with our port are
  // checked.
  for (const auto& l : listening_ports()) {
    if (l.port != port) continue;
    found = true;
    EXPECT_EQ(l.pid, self);
    // This is the name of the test executable, so renaming that program means changing it here.
    EXPECT_EQ(l.process, "platform_tests");
  }
  EXPECT_TRUE(found);
  ::close(s);
}

}  // namespace
}  // namespace nolm::platform
