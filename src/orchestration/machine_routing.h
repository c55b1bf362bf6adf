#pragma once
// Requests carried out on other machines: forwarding one over the machine's
// link as "orchestrate", setting a session aside there (held when it does
// not answer in time), asking every machine at once (each given 15 seconds,
// results in the machine list's order), and routing a request named to a
// machine, to every machine ("all") or to a fresh cloud machine ("cloud").

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "machines/machine_link.h"
#include "machines/machines.h"
#include "orchestration/remote_request.h"
#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "records/session_index_item.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kMachineTimeout = std::chrono::seconds(15);

// Tests shorten the per-machine limit of the fan-outs and the set-aside
// holding; zero restores 15 seconds.
void set_machine_timeout_for_tests(std::chrono::milliseconds limit);
std::chrono::milliseconds machine_timeout();

// Writes the machine's name into every session summary the answer carries.
void stamp_answer_machine(protocol::Response& answer, const std::string& name);

// "orchestrate" to the machine; "{}'s Nolm server is too old to take nolm
// requests — update it" for a server without it. The machine's own `error`
// answer is an answer, not a failure.
asio::awaitable<machines::LinkAnswer<protocol::Response>> send_remote_request(
    machines::ServerConfig machine, RemoteRequest request,
    std::chrono::milliseconds limit = std::chrono::seconds(120));

// require_machine_on, then send_remote_request.
asio::awaitable<Result<protocol::Response>> orchestrate_on_machine(
    std::string reference, RemoteRequest request,
    std::chrono::milliseconds limit = std::chrono::seconds(120));

// Sets the session aside on the machine, or holds the change in
// "held-flags.json" when the machine is off, fails or stays silent.
asio::awaitable<Result<protocol::Response>> set_aside_on_machine(std::string reference,
                                                                 std::string session_id, bool aside,
                                                                 events::EventSink& sink);

// The machines of "servers.json" that are switched on, in order.
std::vector<machines::ServerConfig> drop_switched_off(std::vector<machines::ServerConfig> machines);

struct MachineAnswer {
  std::string id;
  std::string name;
  machines::LinkAnswer<nlohmann::json> answer;
};
// One request for the session's index record per machine, all at once,
// answered in the list's order.
asio::awaitable<std::vector<MachineAnswer>> machine_session_asks(
    std::vector<machines::ServerConfig> machines, std::string session_id);
// "session_index_item" asked of every machine at once.
asio::awaitable<std::vector<MachineAnswer>> ask_machines_for_session(
    std::vector<machines::ServerConfig> machines, std::string session_id);

struct FoundEntry {
  std::string id;
  std::string name;
  records::SessionIndexItem entry;
};
// One element per machine, in the machines' order: the entry when its answer
// is an object that reads as an index entry; failures and other answers give
// none.
std::vector<std::optional<FoundEntry>> found_entries(std::vector<MachineAnswer> answers);
// "session_index_item" asked of every machine at once, as found_entries
// reads the answers. The caller takes the first entry.
asio::awaitable<std::vector<std::optional<FoundEntry>>> find_session_entry_elsewhere(
    std::vector<machines::ServerConfig> machines, std::string session_id);

// The machine (its id) that holds the session, or the machines that could
// not be asked (name, failure without the name the link puts first) in list
// order.
using SessionMachine = std::expected<std::string, std::vector<std::pair<std::string, std::string>>>;
SessionMachine first_machine_with_session(const std::vector<MachineAnswer>& answers);

// " here or on any machine that answered — {} could not be asked, so try
// again, or name its machine with --machine": each machine's name and, in
// parentheses, its failure.
std::string unasked_machines_note(const std::vector<std::pair<std::string, std::string>>& failed);
// The same text with the machines' names alone, as an attach across
// machines names them.
std::string unreachable_suffix(const std::vector<std::pair<std::string, std::string>>& failed);

// The switched-on machines of "servers.json" asked at once, as
// first_machine_with_session reads their answers.
asio::awaitable<SessionMachine> find_session_machine(std::string session_id);

// This machine's sessions, then every machine's in list order; a machine
// that fails or stays silent becomes a note in `unanswered`.
asio::awaitable<Result<protocol::response::Listed>> list_sessions_everywhere(
    protocol::ListSessions fields);

asio::awaitable<Result<protocol::Response>> route_machine_request(std::string target,
                                                                  protocol::Request request,
                                                                  RequestContext& ctx);

}  // namespace nolm::orchestration
