#include "orchestration/machine_ask.h"

namespace nolm::orchestration {

// Until the machine link lands, no other machine can be asked.
asio::awaitable<Result<nlohmann::json>> ask_other_machine(machines::Machine, std::string,
                                                          nlohmann::json,
                                                          std::chrono::milliseconds) {
  co_return std::unexpected("other machines are not available in this build yet.");
}

asio::awaitable<std::optional<machines::Machine>> machine_by_id(std::string id) {
  auto servers = co_await machines::load_servers();
  for (auto& machine : servers) {
    if (machine.id == id) co_return std::move(machine);
  }
  co_return std::nullopt;
}

asio::awaitable<Result<machines::Machine>> machine_on(std::string id) {
  auto machine = co_await machine_by_id(id);
  if (!machine) co_return std::unexpected("no machine " + id);
  if (machine->off) co_return std::unexpected(machine->name + " is switched off");
  co_return std::move(*machine);
}

asio::awaitable<Result<std::optional<RemoteTaskLink>>> remote_task_link(std::string) {
  co_return std::optional<RemoteTaskLink>{};
}

asio::awaitable<std::optional<RemoteSession>> find_remote_session(std::string) {
  co_return std::nullopt;
}

asio::awaitable<Result<protocol::Response>> request_on_machine(machines::Machine, protocol::Request,
                                                               events::EventSink&) {
  co_return std::unexpected("forwarding to other machines is not available in this build yet.");
}

asio::awaitable<Result<>> hold_for_machine(stalls::Held, events::EventSink&) {
  co_return std::unexpected("held flags are not available in this build yet.");
}

}  // namespace nolm::orchestration
