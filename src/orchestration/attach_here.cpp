/*
 * Carries out, on the task's own machine, an attach asked for by a bot elsewhere. It makes the
 * same checks as attach_task, but the parent is the caller's session and the bot is known by name
 * only. Nothing is sent into the bot's chat from here: the briefing is kept as a parent report, to
 * be collected along with the later ones.
 */
#include "orchestration/attach_here.h"

#include "base/log.h"
#include "bots/bot_lookups.h"
#include "engine/live_sessions.h"
#include "orchestration/attach.h"
#include "orchestration/session_requests.h"
#include "remote/parent_reports.h"
#include "store/session_families.h"
#include "store/session_queries.h"
#include "store/sessions_changed.h"

namespace nolm::orchestration {

asio::awaitable<Result<protocol::response::Session>> attach_task_here(std::string session_id,
                                                                      std::string bot,
                                                                      dispatch::Caller caller,
                                                                      events::EventSink& sink) {
  auto found_or = co_await store::find_session(session_id);
  auto found = CO_TRY(std::move(found_or));
  if (!found) co_return std::unexpected("no session " + session_id);
  const records::SessionIndexItem task = std::move(*found);
  // These checks come before the first write, so a refused session keeps its parent and owes no
  // report.
  if (co_await bots::bot_for_folder(task.cwd))
    co_return std::unexpected("session " + session_id + " is a bot's own chat, not a task");
  if (co_await bots::task_bot(task)) {
    co_return std::unexpected("session " + session_id +
                              " is already a bot's task \u2014 detach it first");
  }
  if (task.archived) {
    co_return std::unexpected("session " + session_id + " is settled \u2014 unsettle it first");
  }
  // Taken before the link is made, since the briefing describes the task as it was found.
  const bool running = co_await engine::is_turn_running(task.session_id);

  // Owed before the parent link, so no report of the task's next turn is
  // lost; undone when the link cannot be made.
  CO_TRY_VOID(co_await remote::add_parent_report(task.session_id));
  // The parent is a session of the calling machine; the bot's name is used only for the note and
  // the log.
  const std::string parent = caller.session.session_id;
  auto changed = co_await store::set_session_parent(task.session_id, parent);
  // Two outcomes end here: the write failed, or it found no such session. In both the report owed
  // since the step above is dropped again, so that an unattached session does not keep reports for
  // a parent it lacks.
  if (!changed || !*changed) {
    (void)co_await remote::drop_parent_reports(task.session_id);
    if (!changed) co_return std::unexpected(changed.error());
    co_return std::unexpected("no session " + session_id);
  }
  co_await store::emit_sessions_changed(std::move(**changed), sink);
  co_await task_handover_note(task.session_id, bot);

  auto briefing_or = co_await attach_briefing(task, running);
  auto briefing = CO_TRY(std::move(briefing_or));
  // The bot's machine collects it with the task's reports.
  auto kept =
      co_await remote::push_parent_report(std::move(briefing), task.session_id, parent, task.title);
  // The task is attached by now, so a briefing that could not be kept is logged and the caller
  // still gets the session.
  if (!kept) {
    log_line("[attach] could not keep the briefing for " + log_safe(bot) + " on " +
             log_safe(session_id) + ": " + log_safe(kept.error()));
  }
  co_return co_await session_answer(task.session_id);
}

}  // namespace nolm::orchestration
