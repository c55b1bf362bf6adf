/*
 * Decides whether the listener on the loopback port is this user's server, from file modes and
 * /proc. read_serve_port gives the port and pid; check_serve_owner then tests the folder, the
 * token file, the listener's user and the socket's holder, and stops at the first that fails. The
 * socket inode ties the last two together: it is read from the TCP table and looked for among the
 * process's open descriptors.
 */
#include "shared/serve_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace nolm::shared {

namespace fs = std::filesystem;

namespace {

// The whole text must be the number: "80 ", "+80" and an empty text give none, and so does a value
// too large for T, such as 70000 for a 16-bit port.
template <class T>
std::optional<T> number(std::string_view text, int base = 10) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Cuts the first line off `rest`. Without a newline it takes all that is left, and on an empty
// `rest` it returns an empty line, so a text that is cut short fails in number().
std::string_view next_line(std::string_view& rest) {
  auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

// Drops the file type bits: 0100644 becomes "0644".
std::string mode_text(mode_t mode) {
  char out[8];
  std::snprintf(out, sizeof out, "%04o", static_cast<unsigned>(mode & 07777));
  return out;
}

// Private to this user: owned by us, no bits for group or others.
std::expected<void, std::string> private_to_us(const fs::path& path, bool directory,
                                               std::string_view what) {
  // lstat does not follow links, so a symbolic link fails the type test below even when its target
  // would pass.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(std::string(what) + " " + path.string() + " cannot be read");
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return std::unexpected(std::string(what) + " " + path.string() + " is not a " +
                           (directory ? "folder" : "file"));
  if (st.st_uid != ::getuid())
    return std::unexpected(std::string(what) + " " + path.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0)
    return std::unexpected(std::string(what) + " " + path.string() + " is not private (mode " +
                           mode_text(st.st_mode) + ")");
  return {};
}

bool holds_socket(std::uint32_t pid, std::uint64_t inode) {
  // Each open socket appears under /proc/<pid>/fd as a link with this text. A folder that cannot
  // be listed counts as not holding it.
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    auto target = fs::read_symlink(it->path(), link_ec);
    if (!link_ec && target.string() == wanted) return true;
  }
  return false;
}

}  // namespace

std::optional<ServePort> read_serve_port(std::string_view text) {
  std::string_view rest = text;
  auto port = number<std::uint16_t>(next_line(rest));
  next_line(rest);
  auto pid = number<std::uint32_t>(next_line(rest));
  if (!port || *port == 0 || !pid || *pid == 0) return std::nullopt;
  return ServePort{*port, *pid};
}

std::optional<ListenerRow> find_loopback_listener(std::string_view table, std::uint16_t port) {
  // "sl local rem st tx:rx tr:when retr uid timeout inode"; 127.0.0.1 is
  // 0100007F in the kernel's byte order, listening is state 0A.
  char local[16];
  // The port is four upper-case hexadecimal digits: 8080 gives "0100007F:1F90".
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::string_view rest = table;
  // The first line holds the column titles.
  next_line(rest);
  while (!rest.empty()) {
    std::istringstream fields{std::string(next_line(rest))};
    std::string sl, loc, rem, st, queues, timer, retr, uid, timeout, inode;
    // Columns after the inode are ignored; a row with fewer than ten is skipped and the scan goes
    // on.
    if (!(fields >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode))
      continue;
    if (loc != local || st != "0A") continue;
    auto u = number<std::uint32_t>(uid);
    auto i = number<std::uint64_t>(inode);
    if (!u || !i) continue;
    return ListenerRow{*u, *i};
  }
  return std::nullopt;
}

namespace {

std::string loopback_table() {
  // If the table cannot be opened the text stays empty, which reads as no listener.
  std::ifstream in("/proc/net/tcp");
  std::stringstream table;
  table << in.rdbuf();
  return table.str();
}

}  // namespace

bool loopback_port_listened(std::uint16_t port) {
  return find_loopback_listener(loopback_table(), port).has_value();
}

std::expected<void, std::string> check_serve_owner(const fs::path& data_dir,
                                                   const ServePort& serve) {
  if (auto dir = private_to_us(data_dir, true, "the data directory"); !dir) return dir;
  if (auto token = private_to_us(data_dir / "serve-token", false, "the token file"); !token)
    return token;
  const std::string where = "127.0.0.1:" + std::to_string(serve.port);
  auto row = find_loopback_listener(loopback_table(), serve.port);
  if (!row) return std::unexpected("nothing listens on " + where);
  if (row->uid != ::getuid())
    return std::unexpected("the listener on " + where + " belongs to another user");
  if (serve.pid != 0 && !holds_socket(serve.pid, row->inode))
    return std::unexpected("the listener on " + where + " is not the server that serve-port names");
  return {};
}

}  // namespace nolm::shared
