/*
 * Attaches a session held by another machine to a bot of this one. The bot's newest chat is looked
 * up here, the holding machine is asked to do the attach with that chat as the caller, and its
 * answer decides the outcome. The local remote-task record is written last, so a refusal over
 * there leaves nothing behind here.
 */
#include "orchestration/attach_across_machines.h"

#include "base/require.h"
#include "bots/bot_sessions.h"
#include "machines/machines.h"
#include "machines/server_list.h"
#include "orchestration/machine_routing.h"
#include "protocol/envelope.h"
#include "protocol/render.h"
#include "protocol/request_envelope.h"
#include "remote/remote_tasks.h"

namespace nolm::orchestration {

namespace p = protocol;

boost::asio::awaitable<Result<p::SessionSummary>> attach_task_across_machines(
    std::string session_id, bots::Bot bot) {
  // The index here does not know the session, so the list of remote tasks is what shows that it
  // already has a bot.
  auto listed_or = co_await remote::remote_task_for(session_id);
  auto listed = CO_TRY(std::move(listed_or));
  if (listed) {
    co_return std::unexpected("session " + session_id +
                              " is already a bot's task \u2014 detach it first");
  }
  auto chat_or = co_await bots::latest_bot_chat(bot);
  auto chat = CO_TRY(require_bot_chat(std::move(chat_or), bot.name));

  auto holder = co_await find_session_machine(session_id);
  // The error text tells two cases apart: with text, some machines could not be reached and are
  // named in the message; empty, the search simply found no holder, and the user is told how to
  // add the machine.
  if (!holder) {
    if (!holder.error().empty())
      co_return std::unexpected("no session " + session_id + unreachable_suffix(holder.error()));
    co_return std::unexpected(
        "no session " + session_id + " on " + bot.name +
        "'s machine or any machine it reaches. A bot collects its tasks' reports itself, so add "
        "the task's machine to the bot's with `nolm machine add`");
  }
  auto machine_or = co_await machines::require_machine_on(*holder);
  auto machine = CO_TRY(std::move(machine_or));

  RemoteRequest request;
  std::string line = p::write_request(p::request_envelope(p::AttachSession{session_id, bot.name}));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  request.line = std::move(line);
  // The chat travels with the request because the other machine has to know which session becomes
  // the parent.
  request.caller = RemoteCaller{chat, 0, true};
  auto answer_or = co_await orchestrate_on_machine(machine.id, std::move(request));
  auto answer = CO_TRY(std::move(answer_or));
  p::SessionSummary summary;
  if (auto* session = std::get_if<p::response::Session>(&answer)) {
    summary = std::move(session->session);
  } else if (auto* error = std::get_if<p::response::Error>(&answer)) {
    co_return std::unexpected(std::move(error->message));
  } else {
    // An answer of another kind counts as a failure too, and is rendered into the message so that
    // the user sees what came back.
    std::string text = machine.name + " answered the attach with ";
    p::render_response(text, answer);
    co_return std::unexpected(std::move(text));
  }

  // Ties the machine, the session and the bot's chat together; without this record the attach
  // would stand over there while nothing here knew of the task.
  remote::Remote task{machine.id, session_id, chat.session_id};
  CO_TRY_VOID(co_await remote::add_remote_task(std::move(task)));
  co_return summary;
}

}  // namespace nolm::orchestration
