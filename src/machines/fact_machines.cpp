/*
 * Collects the machine ids that appear both in the remote tasks and in the server list; two tasks
 * on one machine give one entry, and an unlisted machine gives none.
 */
#include "machines/fact_machines.h"

#include <algorithm>

#include "machines/machines.h"
#include "remote/remote_tasks.h"

namespace nolm::machines {

asio::awaitable<std::set<std::string>> remote_fact_machines() {
  std::set<std::string> wanted;
  const std::vector<remote::Remote> tasks = co_await remote::load_remote_tasks();
  const std::vector<ServerConfig> servers = co_await load_servers();
  for (const auto& task : tasks) {
    if (std::ranges::find(servers, task.machine, &ServerConfig::id) != servers.end())
      wanted.insert(task.machine);
  }
  co_return wanted;
}

}  // namespace nolm::machines
