/*
 * Turns a session that was started outside any bot's chat into a bot's task. attach_task checks
 * the session, stores the parent link, announces the change, leaves a note for the task's agent
 * and sends the briefing into the bot's newest chat, in that order. A session missing from this
 * index goes to attach_task_across_machines instead. attach_task_here reuses attach_briefing and
 * task_handover_note for a bot on another machine, so their wording has to fit both cases.
 */
#include "orchestration/attach.h"

#include "base/log.h"
#include "base/require.h"
#include "bots/bot_lookups.h"
#include "bots/bot_sessions.h"
#include "bots/handoffs.h"
#include "bots/session_notes.h"
#include "engine/live_sessions.h"
#include "orchestration/answer.h"
#include "orchestration/attach_across_machines.h"
#include "orchestration/cause_texts.h"
#include "orchestration/messages.h"
#include "orchestration/task_texts.h"
#include "remote/session_summary.h"
#include "store/session_families.h"
#include "store/session_queries.h"
#include "store/sessions_changed.h"

namespace nolm::orchestration {

namespace {

// The name is put between quotes inside a bracketed note, so characters that would close either
// one or break the line become spaces: a"]b comes out as a, two spaces, b.
std::string clean_bot_name(std::string name) {
  for (char& c : name) {
    if (c == '\n' || c == '\r' || c == '"' || c == ']') c = ' ';
  }
  return name;
}

}  // namespace

asio::awaitable<Result<std::string>> attach_briefing(records::SessionIndexItem task,
                                                     bool turn_running) {
  std::string place = task.project_path;
  if (task.branch) place += " on branch " + *task.branch;
  // The caller passes in whether a turn runs, because the state has to be the one found before the
  // attach; the age is counted from the modified time in the same old record.
  const std::string state =
      turn_running ? "It is working on a turn now; its report comes when that turn ends."
                   : "It is idle, last active " +
                         age_text(task.modified, std::chrono::system_clock::now()) + " ago.";
  auto last_or = co_await last_agent_message(task.session_id);
  auto last = CO_TRY(std::move(last_or));
  co_return "Attached: the user handed you this task, started outside your chat. It is yours now "
            "like a task you started: its reports come to you after every turn, and you can "
            "message, settle and stop it. It runs in " +
      place + ". " + state + " Its last message:\n\n" + last;
}

asio::awaitable<void> task_handover_note(std::string session_id, std::string bot_name) {
  auto slot = co_await engine::live_session(session_id);
  // A session that is not live has no agent to tell, so no note is queued.
  if (!slot) co_return;
  // A lock held by someone else right now counts as an agent at work.
  if (auto guard = (*slot)->lock.try_lock(); guard && !(*slot)->agent) co_return;
  bots::append_handoff(
      session_id, "[Nolm: the user handed this session to the bot \"" +
                      clean_bot_name(std::move(bot_name)) +
                      "\". Nolm now sends your final message of each turn to it automatically, "
                      "so end each turn with what it needs to know, and don't send that "
                      "message yourself. It may message you with `nolm session send`.]\n\n");
}

asio::awaitable<Result<AttachedTask>> attach_task(std::string session_id, std::string bot_ref,
                                                  events::EventSink& sink) {
  auto bot = co_await bots::find_bot(std::move(bot_ref));
  if (!bot) {
    co_return std::unexpected(attach_elsewhere_hint(bot.error()));
  }
  auto found_or = co_await store::find_session(session_id);
  auto found = CO_TRY(std::move(found_or));
  // The remote path does its own check for an existing task and its own recording, so nothing
  // below runs for it.
  if (!found) {
    auto remote_or = co_await attach_task_across_machines(session_id, std::move(*bot));
    auto remote = CO_TRY(std::move(remote_or));
    co_return AttachedTask(std::move(remote));
  }
  // This copy stays as it was before the attach. The briefing is written from it, while the record
  // returned to the caller is read again at the end.
  const records::SessionIndexItem task = std::move(*found);
  auto own_bot = co_await bots::bot_for_folder(task.cwd);
  if (own_bot)
    co_return std::unexpected("session " + session_id + " is a bot's own chat, not a task");
  const bool a_task = co_await bots::task_bot(task);
  if (a_task) {
    co_return std::unexpected("session " + session_id +
                              " is already a bot's task — detach it first");
  }
  if (task.archived) {
    co_return std::unexpected("session " + session_id + " is settled — unsettle it first");
  }
  // The bot's chat becomes the parent, so a bot without one is refused here, before anything is
  // written.
  auto chat_or = co_await bots::latest_bot_chat(*bot);
  auto chat = CO_TRY(require_bot_chat(std::move(chat_or), bot->name));
  // Read before the link is stored, so that the briefing tells how the task stood when it was
  // handed over.
  const bool running = co_await engine::is_turn_running(task.session_id);

  auto changed_or = co_await store::set_session_parent(task.session_id, chat.session_id);
  auto changed = CO_TRY(std::move(changed_or));
  // The session was found above but can be gone by the time of the write; an empty result means
  // that no link was made.
  if (!changed) co_return std::unexpected("no session " + session_id);
  co_await store::emit_sessions_changed(std::move(*changed), sink);
  co_await task_handover_note(task.session_id, bot->name);

  auto briefing_or = co_await attach_briefing(task, running);
  auto briefing = CO_TRY(std::move(briefing_or));
  auto sent = co_await send_session_message(chat.session_id, std::move(briefing), task.session_id,
                                            std::nullopt, sink);
  // The link is already stored and announced, so an undelivered briefing is logged and the attach
  // still succeeds.
  if (!sent) {
    log_line("[attach] could not brief " + log_safe(bot->name) + " on " + log_safe(session_id) +
             ": " + log_safe(sent.error()));
  }

  // Read again so that the answer carries the new parent, which the copy in task lacks.
  auto after_or = co_await store::find_session(task.session_id);
  auto after = CO_TRY(std::move(after_or));
  if (!after) co_return std::unexpected("no session " + session_id);
  co_return AttachedTask(std::move(*after));
}

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::AttachSession& req) {
  auto attached = co_await attach_task(req.session_id, req.bot, ctx.sink);
  if (!attached) co_return protocol::response::Error{std::move(attached).error()};
  protocol::response::Session answer;
  // A local record still has to be summarized; a task on another machine already came back as a
  // summary.
  if (const auto* entry = std::get_if<records::SessionIndexItem>(&*attached)) {
    answer.session = remote::summarize_session(*entry);
  } else {
    answer.session = std::get<protocol::SessionSummary>(*attached);
  }
  co_return answer;
}

}  // namespace nolm::orchestration
