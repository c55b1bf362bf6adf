#include "orchestration/machine_ask.h"

#include <algorithm>

#include "machines/machine_link.h"
#include "machines/server_list.h"
#include "orchestration/machine_routing.h"
#include "orchestration/request_context.h"
#include "remote/remote_tasks.h"
#include "stalls/held_flags_file.h"

namespace nolm::orchestration {

asio::awaitable<Result<nlohmann::json>> ask_other_machine(machines::ServerConfig machine,
                                                          std::string command, nlohmann::json args,
                                                          std::chrono::milliseconds limit) {
  co_return co_await machines::ask_machine(std::move(machine), std::move(command), std::move(args),
                                           limit);
}

asio::awaitable<std::optional<machines::ServerConfig>> machine_by_id(std::string id) {
  auto servers = co_await machines::load_servers();
  for (auto& machine : servers) {
    if (machine.id == id) co_return std::move(machine);
  }
  co_return std::nullopt;
}

asio::awaitable<Result<machines::ServerConfig>> machine_on(std::string id) {
  co_return co_await machines::require_machine_on(std::move(id));
}

asio::awaitable<std::optional<RemoteTaskLink>> remote_task_link(std::string session_id) {
  auto entry = co_await remote::remote_task_for(std::move(session_id));
  if (!entry) co_return std::optional<RemoteTaskLink>{};
  co_return RemoteTaskLink{entry->machine, entry->child, entry->parent};
}

asio::awaitable<std::optional<RemoteSession>> find_remote_session(std::string session_id) {
  auto found = co_await find_session_entry_elsewhere(
      drop_switched_off(co_await machines::load_servers()), std::move(session_id));
  auto first = std::ranges::find_if(found, [](const auto& one) { return one.has_value(); });
  if (first == found.end()) co_return std::nullopt;
  auto machine = co_await machine_by_id((*first)->id);
  if (!machine) co_return std::nullopt;  // removed from the list meanwhile
  co_return RemoteSession{std::move(*machine), std::move((*first)->entry)};
}

asio::awaitable<Result<protocol::Response>> request_on_machine(machines::ServerConfig machine,
                                                               protocol::Request request,
                                                               events::EventSink& sink) {
  RequestContext ctx{sink, {}};
  co_return co_await route_machine_request(machine.id, std::move(request), ctx);
}

std::string machine_failure(const std::string& name, const machines::LinkError& error) {
  if (names_machine(error.kind)) return error.text;
  return with_cause(name, error.text);
}

}  // namespace nolm::orchestration
