/*
 * Reaches other machines on behalf of callers here: it forwards one command, picks a machine by
 * id, or searches the switched-on machines for a session. The server list is loaded anew on each
 * lookup, so edits to it count from the next call.
 */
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

// The machine as it was listed when asked: a list rewritten during the
// asks changes nothing of the answer.
asio::awaitable<std::optional<RemoteSession>> find_remote_session(std::string session_id) {
  auto listed = drop_switched_off(co_await machines::load_servers());
  auto found = co_await find_session_entry_elsewhere(listed, std::move(session_id));
  // Results stand at the index of the machine asked, so the first filled slot names its holder:
  // with nothing, an entry, an entry, the answer is listed[1]. The second bound keeps the index
  // inside the list.
  for (size_t i = 0; i < found.size() && i < listed.size(); ++i) {
    if (found[i]) co_return RemoteSession{std::move(listed[i]), std::move(found[i]->entry)};
  }
  co_return std::nullopt;
}

std::string machine_failure(const std::string& name, const machines::LinkError& error) {
  // Error kinds whose text already has the machine's name go out unchanged; the others get the
  // name put in front.
  if (names_machine(error.kind)) return error.text;
  return with_cause(name, error.text);
}

}  // namespace nolm::orchestration
