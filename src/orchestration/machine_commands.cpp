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
  json args = {{"archived", false}};
  auto listed = co_await machines::ask_machine(machine, "list_session_index_items", std::move(args),
                                               machine_timeout());
  std::vector<std::string> ids;
  if (!listed || !listed->is_array()) co_return ids;
  for (const auto& item : *listed) {
    if (!item.is_object()) continue;
    auto id = item.find("sessionId");
    if (id != item.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  co_return ids;
}

asio::awaitable<protocol::Response> orchestrate_body(OrchestrateArgs args,
                                                     events::EventSink& sink) {
  co_return co_await serve_orchestrate(std::move(args), sink);
}

asio::awaitable<Result<remote::Collected>> bot_answers_body(BotAnswersArgs args,
                                                            events::EventSink& sink) {
  co_return co_await serve_bot_answers(std::move(args.asks), std::move(args.ack),
                                       std::move(args.undelivered), sink);
}

asio::awaitable<std::vector<std::string>> reachable_body(dispatch::EmptyArgs) {
  co_return co_await reachable_sessions();
}

// The add dialog's arguments; the ticket only cancels an add in the window.
struct PageAddServerArgs {
  std::string url;
  std::string token;
  std::optional<std::string> name;
  std::optional<std::string> ticket;
};
NOLM_JSON_RECORD(PageAddServerArgs, "Args", field("url", &PageAddServerArgs::url),
                 field("token", &PageAddServerArgs::token), field("name", &PageAddServerArgs::name),
                 field("ticket", &PageAddServerArgs::ticket))

// The page in a browser adds a server as `nolm server add` does: to the
// connected desktop app's list when there is one, else to "servers.json".
asio::awaitable<dispatch::Answer> page_add_server(std::string command, ::nolm::json::Value args,
                                                  events::EventSink& sink) {
  auto read = dispatch::decode_command_args<PageAddServerArgs>(command, std::move(args));
  if (!read) co_return dispatch::Answer::failure_message(read.error());
  protocol::AddServer add;
  add.name = read->name.value_or("");
  add.address = std::move(read->url);
  add.token = std::move(read->token);
  auto answered = co_await answer_via_app(protocol::Request(std::move(add)), sink);
  if (!answered) co_return dispatch::Answer::failure_message(answered.error());
  if (auto* added = std::get_if<protocol::response::Server>(&*answered))
    co_return dispatch::Answer::success(json{{"id", added->server.id}}.dump());
  if (auto* refused = std::get_if<protocol::response::Error>(&*answered))
    co_return dispatch::Answer::failure_message(refused->message);
  co_return dispatch::Answer::failure_message("adding the server answered something else");
}

}  // namespace

asio::awaitable<std::vector<std::string>> reachable_sessions() {
  std::vector<asio::awaitable<std::vector<std::string>>> asks;
  for (auto& m : drop_switched_off(co_await machines::load_servers()))
    asks.push_back(sessions_of(std::move(m)));
  std::vector<std::string> out;
  for (auto& ids : co_await all_of(std::move(asks))) out.insert(out.end(), ids.begin(), ids.end());
  co_return out;
}

void bind_machine_commands() {
  static const dispatch::Row rows[] = {
      {"orchestrate", orchestrate_body},
      {"reachable_sessions", reachable_body},
      {"bot_answers", bot_answers_body},
  };
  dispatch::install_rows(rows);
  dispatch::set_page_add_server_handler(page_add_server);
}

}  // namespace nolm::orchestration
