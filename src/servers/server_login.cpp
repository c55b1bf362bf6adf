/*
 * Opens a terminal that runs a login command on a server reached over SSH. The SSH target is
 * copied out of the server table first, because an entry pointer could dangle once the coroutine
 * suspends.
 */
#include "servers/server_login.h"

#include "harness/login_terminal.h"
#include "servers/registry.h"
#include "ssh/address.h"

namespace nolm::servers {

namespace {

// Compared with the launcher's error text, so the two must match exactly for the replacement
// message to be used.
constexpr const char* kNoTerminal = "No terminal is installed. Copy the command instead.";

}  // namespace

asio::awaitable<Result<>> run_login_on_server(std::string id, std::string command) {
  auto target = CO_TRY(with_servers([&]() -> std::expected<ssh::Target, std::string> {
    ServerEntry* e = find_entry(id);
    if (!e) return std::unexpected(std::string(kNoSuchServer));
    if (!e->config.ssh) {
      return std::unexpected(std::string(
          "This server was added by address, so there is no login to open. Run the command on "
          "it yourself."));
    }
    return *e->config.ssh;
  }));
  const std::string line = ssh::ssh_terminal_command(target, command);
  auto opened = co_await harness::start_login_terminal(line, std::string());
  if (!opened && opened.error() == kNoTerminal) {
    co_return std::unexpected(std::string(
        "No terminal program was found (x-terminal-emulator or xterm). Copy the command "
        "instead."));
  }
  co_return opened;
}

}  // namespace nolm::servers
