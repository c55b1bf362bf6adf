/*
 * Answers the commands that act on a session by handing their decoded arguments to the engine or
 * to session_actions and returning what comes back. Each body is a coroutine that owns its record
 * by value, so the strings can be moved onward and references into the record hold while the call
 * is awaited. Interrupting, deleting and archiving are also wrapped by tell_bot_of_user_action,
 * which speaks to the bot side before and after the operation. The table at the end pairs the
 * bodies with their command names, and a row reaches its body only once that body is bound.
 */
#include "dispatch/session_bodies.h"

#include <filesystem>

#include "analytics/call_counts.h"
#include "base/unicode.h"
#include "bots/bot_sessions.h"
#include "bots/task_updates.h"
#include "dispatch/common_args.h"
#include "dispatch/rows.h"
#include "dispatch/session_args.h"
#include "dispatch/stand_ins.h"
#include "engine/auto_continue.h"
#include "engine/fork.h"
#include "engine/interrupt.h"
#include "engine/permission_answers.h"
#include "engine/send_message.h"
#include "engine/sent_from.h"
#include "engine/stop_delete.h"
#include "engine/turn_state.h"
#include "engine/worktree_removal.h"
#include "events/event_sink.h"
#include "git/git_json.h"
#include "git/worktrees.h"
#include "harness/claude_code/control.h"
#include "records/session_detail.h"
#include "records/session_index_item.h"
#include "session_actions/session_commands.h"
#include "session_actions/turn_commands.h"
#include "store/session_events.h"
#include "store/session_families.h"
#include "store/session_queries.h"
#include "store/session_updates.h"

namespace nolm::dispatch {

namespace {

using records::SessionIndexItem;
using records::SessionStatus;

using engine::SendResult;

// Runs the command's operation, telling the task's bot (or its parent on
// another machine) what the user did; the operation's result is returned
// unchanged.
template <class Op>
auto tell_bot_of_user_action(std::string session_id, std::optional<bots::UserAction> action, Op op)
    -> decltype(op()) {
  // Without an action nothing is told and the operation runs alone, as when set_session_flags only
  // pins a session.
  if (!action) co_return co_await op();
  // The callback keeps its own copy of the id, taken here because the next line moves `session_id`
  // away.
  bots::TurnRunning running = [id = session_id] { return engine::is_turn_running(id); };
  // This must finish before the operation starts. What it returns is kept across the operation and
  // handed to tell_after, so the two calls belong together.
  auto telling = co_await bots::tell_before(std::move(session_id), *action, std::move(running));
  auto result = co_await op();
  // Reports whether the operation succeeded, not what it answered: a delete_session that returns
  // the value false still counts as true here. An exception from the operation skips this call.
  co_await bots::tell_after(std::move(telling), *action, result.has_value());
  co_return result;
}

// A turn that could not start answers its message alone; the session
// already shows why.
asio::awaitable<Result<SendResult>> send_msg_body(SendMsgArgs a, events::EventSink& sink) {
  // The failure here is richer than the text the command answers: it carries a kind, which the
  // next check needs.
  auto sent = co_await session_actions::send_msg(std::move(a), sink);
  // `!sent` has to come first, since reading error() of a result that holds a value is undefined.
  if (!sent && sent.error().kind == engine::SendFailureKind::prompt_not_handed) {
    co_return std::unexpected(std::string(engine::kPromptNotHanded));
  }
  // Reached by a success and by failures of any other kind, which keep their own error.
  co_return sent;
}

// The record goes on whole, because session_actions declares it and takes it as its own parameter.
asio::awaitable<Result<SessionIndexItem>> start_pr_session_body(StartPrSessionArgs a,
                                                                events::EventSink& sink) {
  co_return co_await session_actions::start_pr_session(std::move(a), sink);
}

asio::awaitable<Result<records::SessionDetail>> fork_session_body(ForkSessionArgs a,
                                                                  events::EventSink& sink) {
  co_return co_await session_actions::fork_session(std::move(a.session_id), std::move(a.fork_id),
                                                   a.worktree, sink);
}

// The arguments are matched by position, not by name, so a change to switch_agent's parameter
// order has to be followed here.
asio::awaitable<Result<>> switch_agent_body(SwitchAgentArgs a, events::EventSink& sink) {
  co_return co_await session_actions::switch_agent(std::move(a.session_id), std::move(a.harness),
                                                   std::move(a.model), a.effort, a.permission_mode,
                                                   a.fast, sink);
}

asio::awaitable<Result<>> interrupt_session_body(SessionIdArgs a, events::EventSink& sink) {
  // Copied before the lambda below moves the id out of the record. The wrapper needs the id first
  // and the operation needs it later, so one string cannot serve both.
  const std::string id = a.session_id;
  co_return co_await tell_bot_of_user_action(id, bots::UserAction::Stopped, [&] {
    // Returns the awaitable without awaiting it, so the interrupt is created only when the wrapper
    // calls the lambda, after tell_before. Capturing by reference holds because this coroutine
    // stays suspended, with `a` alive, until the wrapper is done.
    return engine::interrupt_session(std::move(a.session_id), sink);
  });
}

// The one body here that does not return a Result: an empty optional is an ordinary answer, and
// the type has no place for a failure message.
asio::awaitable<std::optional<engine::QueuedMessage>> cancel_queued_body(SessionIdArgs a,
                                                                         events::EventSink& sink) {
  co_return co_await session_actions::cancel_queued(std::move(a.session_id), sink);
}

asio::awaitable<Result<>> stop_task_body(SessionTaskArgs a) {
  co_return co_await session_actions::stop_task(std::move(a.session_id), std::move(a.task_id));
}

asio::awaitable<Result<>> answer_questions_body(AnswerQuestionsArgs a, events::EventSink& sink) {
  co_return co_await engine::answer_questions(std::move(a.session_id), std::move(a.request_id),
                                              std::move(a.answers), sink);
}
asio::awaitable<Result<>> respond_permission_body(RespondPermissionArgs a,
                                                  events::EventSink& sink) {
  co_return co_await engine::respond_permission(std::move(a.session_id), std::move(a.request_id),
                                                std::move(a.option_id), sink);
}

// A false is a successful answer; a failure travels separately, as the Result's error.
asio::awaitable<Result<bool>> session_keeps_children_body(SessionIdArgs a) {
  co_return co_await session_actions::session_keeps_children(std::move(a.session_id));
}

// "session_deleted" carries {"sessionId"}.
asio::awaitable<Result<bool>> delete_session_body(SessionIdArgs a, events::EventSink& sink) {
  const std::string id = a.session_id;
  co_return co_await tell_bot_of_user_action(id, bots::UserAction::Deleted, [&] {
    return session_actions::delete_session(std::move(a.session_id), sink);
  });
}

// Null when nothing changed.
asio::awaitable<Result<std::optional<SessionStatus>>> mark_session_read_body(
    MarkSessionReadArgs a, events::EventSink& sink) {
  co_return co_await session_actions::mark_session_read(std::move(a.session_id), a.read, sink);
}

// Three outcomes stay apart: a failure, a success without an item, and a success with one.
asio::awaitable<Result<std::optional<SessionIndexItem>>> detach_session_body(
    SessionIdArgs a, events::EventSink& sink) {
  co_return co_await session_actions::detach_session(std::move(a.session_id), sink);
}

// Takes no sink and passes none on; the caller gets the session's index item as the answer.
asio::awaitable<Result<SessionIndexItem>> remove_session_worktree_body(SessionIdArgs a) {
  co_return co_await engine::remove_session_worktree(std::move(a.session_id));
}

asio::awaitable<Result<git::WorktreeDisposition>> worktree_disposition_body(SessionIdArgs a) {
  co_return co_await session_actions::worktree_disposition(std::move(a.session_id));
}

asio::awaitable<Result<>> set_auto_continue_body(SetAutoContinueArgs a, events::EventSink& sink) {
  co_return co_await engine::set_auto_continue(std::move(a.session_id), a.on, sink);
}

asio::awaitable<Result<>> rename_session_body(RenameSessionArgs a, events::EventSink& sink) {
  co_return co_await session_actions::rename_session(std::move(a.session_id), std::move(a.title),
                                                     sink);
}
// Settling stops the settled sessions' agents; "session_changed" for each
// session touched.
asio::awaitable<Result<std::optional<SessionIndexItem>>> set_session_flags_body(
    SetSessionFlagsArgs a, events::EventSink& sink) {
  // Filled by position from four members of one type, so the order must match store::SessionFlags;
  // a swap would compile and set the wrong flag.
  store::SessionFlags flags{a.archived, a.pinned, a.hidden, a.aside};
  std::optional<bots::UserAction> action;
  // True only when the optional holds true. An empty `archived` and an explicit false both leave
  // the action empty, so bringing a session back from the archive is not told as settling.
  if (a.archived == true) action = bots::UserAction::Settled;
  const std::string id = a.session_id;
  co_return co_await tell_bot_of_user_action(id, action, [&] {
    return session_actions::set_session_flags(std::move(a.session_id), flags, sink);
  });
}

}  // namespace

// The array is built on the first call and lives until the program ends, which the returned span
// and install_rows rely on.
std::span<const Row> session_rows() {
  // The quoted name is what a caller sends and the key under which the body is bound and found.
  // The record type is taken from the body's signature, so a new row needs nothing more than its
  // name and function.
  static const Row rows[] = {
      {"send_msg", send_msg_body},
      {"start_pr_session", start_pr_session_body},
      {"fork_session", fork_session_body},
      {"switch_agent", switch_agent_body},
      {"interrupt_session", interrupt_session_body},
      {"cancel_queued", cancel_queued_body},
      {"stop_task", stop_task_body},
      {"answer_questions", answer_questions_body},
      {"respond_permission", respond_permission_body},
      {"session_keeps_children", session_keeps_children_body},
      {"delete_session", delete_session_body},
      {"mark_session_read", mark_session_read_body},
      {"detach_session", detach_session_body},
      {"rename_session", rename_session_body},
      {"set_session_flags", set_session_flags_body},
      {"remove_session_worktree", remove_session_worktree_body},
      {"worktree_disposition", worktree_disposition_body},
      {"set_auto_continue", set_auto_continue_body},
  };
  return rows;
}

}  // namespace nolm::dispatch
