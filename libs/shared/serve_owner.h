#pragma once
// Before a client hands the serve token to whoever listens on "serve-port":
// the data directory and the token file must be this user's and private,
// and the listener on 127.0.0.1:port this user's socket, held by the
// process that "serve-port" names.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nolm::shared {

// The port and pid of a "serve-port" text ("{port}\n{stamp}\n{pid}\n");
// none when either line does not read.
struct ServePort {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
};
std::optional<ServePort> read_serve_port(std::string_view text);

// The uid and socket inode of the listening row for 127.0.0.1:port in a
// /proc/net/tcp text; none without such a row.
struct ListenerRow {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};
std::optional<ListenerRow> find_loopback_listener(std::string_view proc_net_tcp,
                                                  std::uint16_t port);

// Whether anything listens on 127.0.0.1:port, by the machine's
// /proc/net/tcp.
bool loopback_port_listened(std::uint16_t port);

// The checks above against the machine's own files; the failure names what
// did not hold. A pid of 0 (a "serve-port" that names none) skips the check
// of the socket's process, not the listener's owner.
std::expected<void, std::string> check_serve_owner(const std::filesystem::path& data_dir,
                                                   const ServePort& serve);

}  // namespace nolm::shared
