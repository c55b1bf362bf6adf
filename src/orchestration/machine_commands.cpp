/*
 * Binds the commands that pass between machines to their handlers and gathers session ids from the
 * switched-on machines. For the ids, one request per machine is prepared, all are awaited
 * together, and the answers are joined into one flat list. A machine that fails adds an empty
 * list, so it cannot spoil the others' results.
 */
#include "orchestration/machine_commands.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "dispatch/args_reader.h"
#include "dispatch/common_args.h"
#include "dispatch/dispatch.h"
#include "dispatch/rows.h"
#include "machines/machine_link.h"
#include "orchestration/fan_out.h"
#include "orchestration/machine_command_args.h"
#include "orchestration/machine_routing.h"
#include "orchestration/remote_asks.h"
#include "orchestration/serve_orchestrate.h"
#include "orchestration/server_requests.h"

namespace nolm::orchestration {

namespace {

using json = nlohmann::json;

asio::awaitable<std::vector<std::string>> sessions_of(machines::ServerConfig machine) {
  auto listed = co_await machines::list_machine_sessions(std::move(machine), machine_timeout());
  std::vector<std::string> ids;
  // A failed request and an answer that is not an array end alike, with no ids.
  if (!listed || !listed->is_array()) co_return ids;
  for (const auto& item : *listed) {
    // The answer comes from another machine, so its shape is checked piece by piece: an entry that
    // is no object, or whose sessionId is missing or not a string, is skipped and the rest still
    // count.
    if (!item.is_object()) continue;
    auto id = item.find("sessionId");
    if (id != item.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  co_return ids;
}

// Every machine's session list at once, in the list's order.
asio::awaitable<std::vector<std::vector<std::string>>> machine_session_listings(
    std::vector<machines::ServerConfig> list) {
  std::vector<asio::awaitable<std::vector<std::string>>> asks;
  // Creating an awaitable does not start it; the requests run once all_of awaits them. Each takes
  // its machine by value, so none refers back into the list.
  for (auto& m : list) asks.push_back(sessions_of(std::move(m)));
  co_return co_await all_of(std::move(asks));
}

asio::awaitable<protocol::Response> orchestrate_body(OrchestrateArgs args,
                                                     events::EventSink& sink) {
  co_return co_await serve_orchestrate(std::move(args), sink);
}

asio::awaitable<Result<remote::Collected>> bot_answers_body(BotAnswersArgs args,
                                                            events::EventSink& sink) {
  co_return co_await collect_bot_answers(std::move(args.asks), std::move(args.ack),
                                         std::move(args.undelivered), sink);
}

asio::awaitable<std::vector<std::string>> reachable_body(dispatch::EmptyArgs) {
  co_return co_await reachable_sessions();
}

}  // namespace

asio::awaitable<std::vector<std::string>> reachable_sessions() {
  auto machines_on = drop_switched_off(co_await machines::load_servers());
  std::vector<std::string> out;
  // Lists of [a, b], [] and [c] join to a, b, c. Duplicates are not removed: an id held by two
  // machines appears twice.
  for (auto& ids : co_await machine_session_listings(std::move(machines_on)))
    out.insert(out.end(), ids.begin(), ids.end());
  co_return out;
}

void bind_machine_commands() {
  // Static, so the rows outlive this call.
  static const dispatch::Row rows[] = {
      {"orchestrate", orchestrate_body},
      {"reachable_sessions", reachable_body},
      {"bot_answers", bot_answers_body},
  };
  dispatch::install_rows(rows);
}

}  // namespace nolm::orchestration
