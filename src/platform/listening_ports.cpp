/*
 * Finds which process listens on which local TCP port by joining separate readings of /proc. The
 * two socket tables are parsed into pairs of inode and port, the inodes are then looked up among
 * the open descriptors of the processes, and the process ids found there get their names from a
 * process snapshot. The inode is what ties a table row to a process, so a row whose inode turns up
 * in no readable descriptor drops out. The readings follow one another and are not atomic, so they
 * can disagree about a process that starts or ends meanwhile.
 */
#include "platform/listening_ports.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "shared/process_table.h"

namespace nolm::platform {
namespace {

constexpr std::string_view kListen = "0A";  // TCP_LISTEN in the "st" column

template <typename T>
std::optional<T> parse_hex(std::string_view text) {
  T value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // from_chars stops without an error at the first character that is no hex digit, so the end is
  // checked too. A value too large for T is an error: "10000" does not fit a 16-bit port.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The kernel prints each 32-bit word of the address as it lies in memory,
// read as a host-order number: copying the number back gives the bytes in
// network order.
std::optional<std::vector<unsigned char>> address_bytes(std::string_view hex) {
  // Eight digits are the one word of an IPv4 address, 32 the four words of an IPv6 address.
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::vector<unsigned char> bytes;
  for (std::size_t at = 0; at < hex.size(); at += 8) {
    auto word = parse_hex<std::uint32_t>(hex.substr(at, 8));
    if (!word) return std::nullopt;
    unsigned char four[4];
    // On a little-endian machine "0100007F" is stored as the bytes 7F 00 00 01, which is
    // 127.0.0.1.
    std::memcpy(four, &*word, 4);
    bytes.insert(bytes.end(), four, four + 4);
  }
  return bytes;
}

bool served_address(const std::vector<unsigned char>& bytes) {
  bool zero = true;
  for (auto b : bytes) zero = zero && b == 0;
  if (zero) return true;
  if (bytes.size() == 4) return bytes[0] == 127;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes.back() == 1;
}

// Socket inode to owner: the first process, in /proc order, holding it.
std::unordered_map<std::uint64_t, std::uint32_t> socket_owners(
    const std::filesystem::path& proc_root, const std::unordered_map<std::uint64_t, bool>& wanted) {
  std::unordered_map<std::uint64_t, std::uint32_t> owners;
  DIR* proc = ::opendir(proc_root.c_str());
  if (!proc) return owners;
  while (dirent* item = ::readdir(proc)) {
    std::uint32_t pid = 0;
    std::string_view name = item->d_name;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // /proc also lists names such as "self" and "net"; only a name that is a number to its last
    // character is a process.
    if (error != std::errc() || end != name.data() + name.size() || pid == 0) continue;
    auto fd_dir = proc_root / name / "fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // The process may have ended, or belong to another user whose descriptors cannot be listed.
    if (!fds) continue;
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      auto link = fd_dir / fd->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      // readlink writes no terminating zero, so the text is bounded by the returned length.
      std::string_view text(target, static_cast<std::size_t>(n));
      if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
      std::uint64_t inode = 0;
      // "socket:[12345]" has 14 characters: 8 are skipped and 14 - 9 = 5 are kept, giving "12345".
      auto digits = text.substr(8, text.size() - 9);
      auto [e, err] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
      if (err != std::errc() || e != digits.data() + digits.size()) continue;
      // try_emplace leaves an existing entry alone, which is what makes the first holder the
      // owner.
      if (wanted.contains(inode)) owners.try_emplace(inode, pid);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

}  // namespace

std::vector<ListenRow> parse_listen_rows(std::string_view table, bool ipv6) {
  std::vector<ListenRow> rows;
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the heading
  // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode"
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode_text;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode_text))
      continue;
    if (state != kListen) continue;
    auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    auto bytes = address_bytes(std::string_view(local).substr(0, colon));
    if (!bytes || bytes->size() != (ipv6 ? 16u : 4u) || !served_address(*bytes)) continue;
    // The port is printed in host order already.
    auto port = parse_hex<std::uint16_t>(std::string_view(local).substr(colon + 1));
    std::uint64_t inode = 0;
    auto [end, error] =
        std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), inode);
    if (!port || error != std::errc() || inode == 0) continue;
    rows.push_back({inode, *port});
  }
  return rows;
}

std::vector<Listener> listening_ports(const std::filesystem::path& proc_root) {
  std::vector<ListenRow> rows =
      parse_listen_rows(shared::read_proc_file(proc_root / "net/tcp"), false);
  auto six = parse_listen_rows(shared::read_proc_file(proc_root / "net/tcp6"), true);
  rows.insert(rows.end(), six.begin(), six.end());
  std::vector<Listener> out;
  if (rows.empty()) return out;
  std::unordered_map<std::uint64_t, bool> wanted;
  // Used as a set: only the presence of a key is tested, never the value.
  for (const auto& row : rows) wanted[row.inode] = true;
  auto owners = socket_owners(proc_root, wanted);
  // The names come from a snapshot taken after the tables, as a process
  // may have ended in between (it then has no name).
  std::unordered_map<std::uint32_t, std::string> names;
  for (auto& entry : shared::process_snapshot(proc_root))
    names[entry.pid] = std::move(entry.exe_name);
  for (const auto& row : rows) {
    auto owner = owners.find(row.inode);
    if (owner == owners.end()) continue;
    auto name = names.find(owner->second);
    out.push_back({name == names.end() ? std::string() : name->second, owner->second, row.port});
  }
  return out;
}

}  // namespace nolm::platform
