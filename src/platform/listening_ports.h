#pragma once
// The machine's listening TCP sockets on loopback and wildcard addresses,
// from /proc: the rows of /proc/net/tcp and tcp6, each socket's owner found
// by its inode among the socket:[inode] links of /proc/<pid>/fd.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nolm::platform {

struct Listener {
  std::string process;  // the owner's executable file name; empty when it is gone
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  bool operator==(const Listener&) const = default;
};

struct ListenRow {
  std::uint64_t inode = 0;
  std::uint16_t port = 0;
  bool operator==(const ListenRow&) const = default;
};

// The listening rows of one table text, in row order, kept only when bound
// to 0.0.0.0 or 127.x.y.z (IPv4), or to :: or ::1 (IPv6; an IPv4-mapped
// loopback is not). Rows that do not read are passed over.
std::vector<ListenRow> parse_listen_rows(std::string_view table, bool ipv6);

// Every such listener whose owner could be found: IPv4 rows first, then
// IPv6, with no de-duplication (a server on 0.0.0.0 and :: gives two). A
// socket shared by several processes belongs to the first in /proc order.
// Blocking; never fails.
std::vector<Listener> listening_ports(const std::filesystem::path& proc_root = "/proc");

}  // namespace nolm::platform
