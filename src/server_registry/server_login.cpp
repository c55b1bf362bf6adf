#include "server_registry/server_login.h"

#include "accounts/login_terminal.h"
#include "server_registry/registry.h"
#include "ssh/address.h"

namespace nolm::servers {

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
  // The terminal's own messages pass through: the page says the same for a
  // login here and one on a server.
  co_return co_await harness::start_login_terminal(line, std::string());
}

}  // namespace nolm::servers
