/*
 * Runs the session commands by joining the store, the engine, the bots and the event sink.
 * Sending, starting on a pull request and forking let the engine create the session, then announce
 * its entry and return it. Deleting, marking read, detaching and settling change the stored index
 * and, where needed, the live agent. The order of steps matters in them: agents are stopped before
 * a settled state is announced, and a live turn's lock is held while its status is stored. Store
 * errors mostly end a command early, while usage counts and failed stops of settled sessions do
 * not.
 */
#include "session_actions/session_commands.h"

#include <algorithm>
#include <unordered_set>

#include "analytics/call_counts.h"
#include "analytics/feature_usage.h"
#include "base/log.h"
#include "base/time.h"
#include "base/unicode.h"
#include "bots/bot_list.h"
#include "bots/bot_lookups.h"
#include "bots/bot_sessions.h"
#include "bots/chat_followups.h"
#include "bots/handoffs.h"
#include "bots/task_updates.h"
#include "engine/fork.h"
#include "engine/interrupt.h"
#include "engine/live_sessions.h"
#include "engine/sent_from.h"
#include "engine/stop_delete.h"
#include "engine/turn_state.h"
#include "events/event_sink.h"
#include "git/repo_queries.h"
#include "remote/parent_reports.h"
#include "remote/remote_tasks.h"
#include "runtime/background.h"
#include "session_actions/pr_note.h"
#include "session_actions/session_base.h"
#include "store/data_dir.h"
#include "store/session_events.h"
#include "store/session_families.h"
#include "store/session_index.h"
#include "store/session_queries.h"
#include "store/sessions_changed.h"

namespace nolm::session_actions {

namespace {

using records::SessionIndexItem;
using records::SessionStatus;

// Both commands that start a turn ask this first, so a refused request counts no activity and
// reaches no engine.
bool known_harness(const records::HarnessKind& harness) {
  return harness.kind() != records::HarnessKind::Kind::Unknown;
}

records::SessionDetail view_of(SessionIndexItem entry, std::vector<records::AgentEvent> events) {
  records::SessionDetail view;
  view.item = std::move(entry);
  view.events = std::move(events);
  return view;
}

void emit_created(events::EventSink& sink, const SessionIndexItem& entry) {
  sink.emit("session_created", records::write_session_index_item(records::as_value, entry));
}

// The stamp of a message typed on a device: the local time goes with it only
// to a bot, which may read the message long after it was sent.
asio::awaitable<Result<engine::SentFrom>> stamp_for(const SendMsgArgs& a) {
  // The caller's folder serves for a new session or an id the index does not have; otherwise the
  // stored folder decides whether a bot is addressed.
  std::string folder = a.cwd;
  if (!a.is_new_session) {
    auto stored_or = co_await store::find_session(a.session_id);
    auto stored = CO_TRY(std::move(stored_or));
    if (stored) folder = stored->cwd;
  }
  std::optional<std::string_view> at;
  // The view points into the caller's arguments, which stay alive while this coroutine is awaited.
  // The caller must have checked that device is set, as it is dereferenced next.
  if (a.sent_at && co_await bots::bot_for_path(folder)) at = *a.sent_at;
  co_return engine::sent_from_label(*a.device, at, engine::local_today());
}

engine::SendResult result_of(engine::SendOutcome sent, events::EventSink& sink) {
  engine::SendResult result;
  if (auto* created = std::get_if<engine::Created>(&sent)) {
    // Announced before the entry is moved into the snapshot, which would leave nothing to send.
    emit_created(sink, created->entry);
    result.issues = std::move(created->issues);
    result.snapshot = view_of(std::move(created->entry), std::move(created->events));
  } else {
    // The other outcome is a message to an existing session: it has no snapshot and no
    // "session_created".
    auto& queued = std::get<engine::Sent>(sent);
    result.issues = std::move(queued.issues);
    result.queued = std::move(queued.queued);
  }
  return result;
}

}  // namespace

asio::awaitable<void> record_bot_message(std::string session_id) {
  auto found = co_await store::find_session(session_id);
  // A lookup error, an unknown session and a routine's run all end here without a count.
  if (!found || !*found || (*found)->routine_run) co_return;
  if (co_await bots::bot_for_path((*found)->cwd)) analytics::track_feature_used("bot_message");
}

void track_bot_message(std::string session_id) {
  // The message has already been sent at this point, so a failure to start the background work
  // must not turn into an error for the sender.
  try {
    runtime::spawn_background(record_bot_message(std::move(session_id)));
  } catch (...) {
    // Usage is best effort.
  }
}

asio::awaitable<engine::SendAnswer<engine::SendResult>> send_msg(SendMsgArgs a,
                                                                 events::EventSink& sink) {
  if (!known_harness(a.harness)) co_return std::unexpected(std::string("invalid harness"));
  // A client that counts its own activity has recorded the day already.
  const bool counted_elsewhere = analytics::call_counts();
  // The flag is read once and used again after the send, so the active day and the bot message
  // follow the same answer even if the setting changes between.
  if (!counted_elsewhere) analytics::track_active_day();
  engine::SendRequest r;
  // Resolved before the request is filled, because a.cwd is moved away further down. A base that
  // cannot be resolved ends the command with nothing sent.
  if (a.is_new_session && a.base_ref) {
    auto base_or = co_await resolve_base(*a.base_ref, a.cwd);
    auto base = CO_TRY(std::move(base_or));
    r.worktree_start = engine::BaseStart{std::move(base.ref)};
  }
  if (a.device) {
    auto stamp = co_await stamp_for(a);
    r.sent_from = CO_TRY(std::move(stamp));
  }
  // A copy, since the id is moved into the request and is needed again after the send.
  const std::string session_id = a.session_id;
  r.harness = std::move(a.harness);
  r.model = std::move(a.model);
  r.effort = a.effort;
  r.permission_mode = a.permission_mode;
  r.fast = a.fast;
  r.use_worktree = a.use_worktree;
  r.is_new_session = a.is_new_session;
  r.session_id = std::move(a.session_id);
  r.prompt = std::move(a.prompt);
  r.attachment_paths = std::move(a.attachment_paths);
  // An absent list and an empty one reach the engine alike.
  r.issue_ids = a.issue_ids.value_or(std::vector<std::string>{});
  r.project_path = std::move(a.cwd);
  r.branch = std::move(a.branch);
  r.worktree_name = std::move(a.worktree_name);
  // Borrowed, not owned: the sink has to outlive the send.
  r.sink = &sink;
  auto sent_or = co_await engine::send_message(std::move(r));
  auto sent = CO_TRY(std::move(sent_or));
  // Reached only after a successful send, so a refused message is not counted.
  if (!counted_elsewhere) track_bot_message(session_id);
  co_return result_of(std::move(sent), sink);
}

asio::awaitable<Result<SessionIndexItem>> start_pr_session(StartPrSessionArgs a,
                                                           events::EventSink& sink) {
  if (!known_harness(a.harness)) co_return std::unexpected(std::string("invalid harness"));
  if (!analytics::call_counts()) analytics::track_active_day();
  std::optional<SessionIndexItem> chat;
  // The bot and its chat are settled before anything is created; a bot without a chat therefore
  // leaves no session or worktree behind.
  if (a.bot) {
    auto bot_or = co_await bots::find_bot(*a.bot);
    auto bot = CO_TRY(std::move(bot_or));
    chat = co_await bots::latest_bot_chat(bot);
    if (!chat)
      co_return std::unexpected(
          bot.name + " has no chat yet. Write to it once, then send it the pull request.");
  }
  // The tree is detached at the branch's tip when another tree has it, or
  // another session of the project works on it; the note tells the agent
  // how to push from there.
  const std::string& branch = a.pr_head.branch;
  auto listed_or = co_await store::load_index();
  auto listed = CO_TRY(std::move(listed_or));
  // Both project path and branch must match. Settled sessions count as well, since the archived
  // flag is not looked at.
  const bool taken = std::ranges::any_of(*listed, [&](const SessionIndexItem& item) {
    return item.project_path == a.cwd && item.branch == branch;
  });
  // Git is asked only when no session has the branch; this finds trees made outside the index too.
  const bool elsewhere = taken || co_await git::worktree_for_branch(a.cwd, branch);
  auto remote = co_await git::remote_for_repo(a.cwd, a.pr_head.repo);
  engine::SendRequest r;
  // branch refers into a.pr_head, which is moved into the request below, so the note has to be
  // built before that.
  r.prompt = pr_session_prompt(a.prompt, branch, remote.value_or("origin"), elsewhere);
  r.harness = std::move(a.harness);
  r.model = std::move(a.model);
  r.effort = a.effort;
  r.permission_mode = a.permission_mode;
  r.fast = a.fast;
  // Fixed here, not chosen by the caller: a pull request always gets a new session in its own
  // worktree.
  r.use_worktree = true;
  r.is_new_session = true;
  r.session_id = std::move(a.session_id);
  r.project_path = std::move(a.cwd);
  // The engine is handed the finding from the index only, while the note above also reflects what
  // git reported.
  r.worktree_start = engine::PullRequestStart{std::move(a.pr_head), taken};
  r.sink = &sink;
  auto sent_or = co_await engine::send_message(std::move(r));
  auto sent = CO_TRY(std::move(sent_or));
  auto* created = std::get_if<engine::Created>(&sent);
  // A new session is expected to come back as created; any other outcome has no entry to announce
  // or link to the bot.
  if (!created)
    co_return std::unexpected(std::string("the session started but returned no index entry"));
  emit_created(sink, created->entry);
  SessionIndexItem entry = std::move(created->entry);
  if (!chat) co_return entry;

  // From here on the session exists and has been announced, so an error ends only the linking to
  // the bot's chat and does not undo the start.
  auto attached_or = co_await store::set_session_parent(entry.session_id, chat->session_id);
  auto attached = CO_TRY(std::move(attached_or));
  if (attached) co_await store::emit_sessions_changed(*attached, sink);
  // Read again so that the returned entry carries the parent just stored.
  auto task_or = co_await store::find_session(entry.session_id);
  auto task = CO_TRY(std::move(task_or));
  if (task) entry = std::move(*task);
  // The title is changed on a copy for the report alone. For number 42 the bot's chat reads "PR
  // #42", while the returned entry keeps its own title.
  SessionIndexItem titled = entry;
  titled.title = "PR #" + std::to_string(a.pr_number);
  co_await bots::report_since_last_turn(
      std::nullopt,
      "the user started it on PR #" + std::to_string(a.pr_number) + " from the pull requests page",
      std::move(titled));
  co_return entry;
}

asio::awaitable<Result<records::SessionDetail>> fork_session(std::string session_id,
                                                             std::string fork_id, bool worktree,
                                                             events::EventSink& sink) {
  // The id strings are moved in, so everything after this works from the returned entry. The
  // announcement and the usage count follow only a successful fork.
  auto forked_or =
      co_await engine::fork_session(std::move(session_id), std::move(fork_id), worktree);
  auto forked = CO_TRY(std::move(forked_or));
  emit_created(sink, forked.item);
  analytics::track_feature_used("fork");
  co_return view_of(std::move(forked.item), std::move(forked.events));
}

asio::awaitable<Result<bool>> session_keeps_children(std::string session_id) {
  auto found_or = co_await store::find_session(std::move(session_id));
  auto found = CO_TRY(std::move(found_or));
  if (!found) co_return false;
  co_return (co_await bots::bot_for_folder(found->cwd)).has_value();
}

namespace {

// The children that stay lose their link to the deleted session; the others
// below it are adopted by its nearest live ancestor. Hidden children that
// went with it are not announced.
engine::LinkRewrite rewrite_links_to(std::string session_id, bool keeps,
                                     std::vector<std::string> going) {
  // The closure owns its copies of the id and the list, because it runs after this function has
  // returned.
  return [session_id = std::move(session_id), keeps,
          going = std::move(going)](store::SessionList& list) {
    std::vector<std::string> rewritten = store::reassign_adopters(list, session_id, session_id);
    if (keeps) {
      // Only direct children match. Each becomes a visible session of its own; deeper descendants
      // keep their parent. The search before the push keeps an id from being announced twice.
      for (SessionIndexItem& item : list) {
        if (item.parent_session_id != session_id) continue;
        item.parent_session_id.reset();
        item.adopted_by.reset();
        item.hidden = false;
        if (std::ranges::find(rewritten, item.session_id) == rewritten.end())
          rewritten.push_back(item.session_id);
      }
    }
    // With rewritten ids a, b and c, and b going, a and c are returned for announcement.
    std::erase_if(rewritten, [&](const std::string& id) {
      return std::ranges::find(going, id) != going.end();
    });
    return rewritten;
  };
}

}  // namespace

asio::awaitable<Result<bool>> delete_session(std::string session_id, events::EventSink& sink) {
  // Checked first, before the id is used to drop or delete anything.
  CO_TRY_VOID(store::check_safe_id(session_id));
  auto keeps_or = co_await session_keeps_children(session_id);
  auto keeps = CO_TRY(std::move(keeps_or));
  // Nothing waits for reports of a deleted task. A file that cannot be read
  // is reported and kept as it is; the delete goes on.
  if (auto dropped = co_await remote::drop_remote_tasks_of(session_id); !dropped)
    log_line("[delete err] remote tasks of " + log_safe(session_id) + ": " +
             log_safe(dropped.error()));

  // Stays empty when the children are kept, so the rewrite then filters out none of them.
  // Otherwise it is read now, while the family is still in the index.
  std::vector<std::string> going;
  if (!keeps) {
    auto family = co_await store::session_family_ids(session_id);
    going = CO_TRY(std::move(family));
  }
  // The links to it are rewritten once its children and its agent are gone,
  // with its own entry's removal.
  co_return co_await engine::delete_session(session_id, !keeps, sink,
                                            rewrite_links_to(session_id, keeps, going));
}

asio::awaitable<Result<std::optional<SessionStatus>>> mark_session_read(std::string session_id,
                                                                        bool read,
                                                                        events::EventSink& sink) {
  const SessionStatus from = read ? SessionStatus::Completed : SessionStatus::Idle;
  const SessionStatus to = read ? SessionStatus::Idle : SessionStatus::Completed;
  auto slot = co_await engine::live_session(session_id);
  engine::TurnCell turn;
  // The turn is copied out under the slot's lock, which ends with this block; the two locks are
  // never held together here.
  if (slot) {
    auto guard = co_await (*slot)->lock.lock();
    if ((*slot)->agent) turn = (*slot)->agent->turn;
  }
  // Declared after turn, so it is destroyed first and unlocks while the turn is still held.
  std::optional<runtime::AsyncMutex::Guard> turn_guard;
  if (turn) {
    // Held while the status is stored, so a turn that begins meanwhile
    // stores its own status after this one.
    turn_guard.emplace(co_await turn->lock.lock());
    // With an agent present its own turn decides, whatever the index says. A running turn matches
    // neither source status and is left alone.
    if (turn->state.status != from) co_return std::nullopt;
  }
  // The check and the change in one edit of the entry: of two marks at once
  // only one finds the source status.
  std::optional<SessionIndexItem> stored;
  // Without a live turn the stored status is the check: marking read turns completed into idle,
  // and a second mark finds idle and discards. stored stays empty unless the edit is applied,
  // which the code below relies on.
  auto edit = [&](SessionIndexItem& entry) {
    if (!turn && entry.status != from) return store::IndexChange::Discard;
    entry.status = to;
    // Marking unread moves the entry's time to now; marking read leaves it unchanged.
    if (to != SessionStatus::Idle) entry.modified = now_rfc3339();
    stored = entry;
    return store::IndexChange::Save;
  };
  CO_TRY_VOID(co_await store::change_index_entry(session_id, std::move(edit)));
  if (turn) {
    // Changed only after the index was written, so a failed write leaves the live status as it
    // was.
    turn->state.status = to;
  } else if (!stored) {
    // No live turn and no edit means that nothing changed, so no event goes out.
    co_return std::nullopt;
  }
  // Only marking unread changes the modified time, so only then is the whole entry announced
  // besides the status.
  if (stored && to == SessionStatus::Completed) {
    std::vector<std::string> changed_ids{session_id};
    co_await store::emit_sessions_changed(std::move(changed_ids), sink);
  }
  store::SessionStatusPayload payload{session_id, to, std::nullopt};
  if (stored) payload.modified = stored->modified;
  store::emit_session_status(sink, payload);
  co_return to;
}

asio::awaitable<Result<std::optional<SessionIndexItem>>> detach_entry(std::string session_id) {
  // Comes first so that unreadable reports stop the detach while the parent link is still in
  // place.
  CO_TRY_VOID(co_await remote::drop_parent_reports(session_id));
  // Called for its effect: the piece taken out is not used.
  bots::take_handoff_piece(session_id);
  co_return co_await store::detach_session(std::move(session_id));
}

asio::awaitable<Result<std::optional<SessionIndexItem>>> detach_session(std::string session_id,
                                                                        events::EventSink& sink) {
  auto detached_or = co_await detach_entry(std::move(session_id));
  auto detached = CO_TRY(std::move(detached_or));
  // An unknown id is a success without an event.
  if (detached)
    sink.emit("session_changed", records::write_session_index_item(records::as_value, *detached));
  co_return std::move(detached);
}

asio::awaitable<Result<>> rename_session(std::string session_id, std::string title,
                                         events::EventSink& sink) {
  // The trimmed view points into title itself, so a new string is built from it before the
  // assignment. Trimming first also makes a title of spaces count as empty.
  title = std::string(trim_white_space(title));
  if (title.empty()) co_return std::unexpected(std::string("A session title cannot be empty"));
  auto changed_or = co_await store::rename_session_title(session_id, title);
  auto changed = CO_TRY(std::move(changed_or));
  // An unknown session is left as it is and nothing is announced; the
  // command line's request answers "no session {}" when it looks it up.
  if (!changed) co_return Result<>{};
  // Built from the stored entry rather than the arguments, so clients see what the index holds.
  store::SessionTitlePayload payload{
      .session_id = changed->session_id, .title = changed->title, .title_locked = true};
  store::emit_session_title(sink, payload);
  co_return Result<>{};
}

asio::awaitable<Result<>> stop_session_command(std::string session_id, events::EventSink& sink) {
  co_return co_await engine::interrupt_session(std::move(session_id), sink);
}

namespace {

// The agent and everything held for the session: its browsers, shares and
// secret cards.
asio::awaitable<void> stop_settled(std::string session_id) {
  // A failure is logged and swallowed so that the remaining sessions in the caller's loop are
  // still stopped.
  auto stopped = co_await engine::stop_session(session_id);
  if (!stopped) {
    log_line("could not stop settled session " + log_safe(session_id) + ": " +
             log_safe(stopped.error()));
  }
}

// Keeps first-seen order; a session reached by two routes, such as family and adoption, is then
// stopped or announced once.
void add_once(std::vector<std::string>& ids, const std::string& id) {
  if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
}

}  // namespace

asio::awaitable<Result<std::optional<records::SessionIndexItem>>> set_session_flags(
    std::string session_id, store::SessionFlags flags, events::EventSink& sink) {
  auto before_or = co_await store::find_session(session_id);
  auto before = CO_TRY(std::move(before_or));
  if (!before) co_return std::nullopt;
  // Taken before the write below, after which it could no longer be told whether the session was
  // settled already.
  const bool was_archived = before->archived;
  const std::string folder = before->cwd;

  auto changed_or = co_await store::set_session_flags(session_id, flags);
  auto changed = CO_TRY(std::move(changed_or));
  if (!changed) co_return std::nullopt;

  std::vector<std::string> touched{session_id};
  // Only a session settled now has its agents stopped: settling one again
  // leaves an agent that a later message started.
  const bool newly_settled = flags.archived == true && !was_archived;
  std::vector<std::string> settled;
  // This tests whether the flag was given, not its value. With archived = false the family is
  // unsettled too, but settled stays empty and no agent is stopped.
  if (flags.archived) {
    if (newly_settled) settled.push_back(session_id);
    auto family_or = co_await store::session_family_ids(session_id);
    auto family = CO_TRY(std::move(family_or));
    // Only this flag spreads; any other flag in the request stays with the named session.
    store::SessionFlags archived_only{.archived = flags.archived};
    for (const std::string& child : family) {
      auto child_changed_or = co_await store::set_session_flags(child, archived_only);
      auto child_changed = CO_TRY(std::move(child_changed_or));
      if (!child_changed) continue;
      add_once(touched, child);
    }
    if (newly_settled) {
      // Takes the whole family, including a child skipped above because the store returned no
      // change for it.
      for (const std::string& child : family) add_once(settled, child);
      // A bot's chats are put away together.
      auto bot = co_await bots::bot_for_path(folder);
      if (bot) {
        auto chats = co_await bots::bot_chats(bot->path);
        // Without a list the bot's other chats stay as they are and the command goes on.
        if (chats) {
          for (const auto& chat : *chats) {
            // A chat settled earlier is passed over, so an agent that a later message started
            // there keeps running.
            if (chat.session_id == session_id || chat.archived) continue;
            auto chat_changed_or =
                co_await store::set_session_flags(chat.session_id, archived_only);
            auto chat_changed = CO_TRY(std::move(chat_changed_or));
            if (!chat_changed) continue;
            add_once(touched, chat.session_id);
            add_once(settled, chat.session_id);
          }
        }
      }
    }
    // Children of a settled session are adopted by its nearest live
    // ancestor; unsettling gives them back.
    auto adopted_or = co_await store::rewrite_session_record(session_id, std::nullopt);
    auto adopted = CO_TRY(std::move(adopted_or));
    // Sessions whose adopter changed are announced but not stopped, as they go into touched and
    // not into settled.
    for (const std::string& id : adopted) add_once(touched, id);
  }

  // Stopped before the change is announced, so a client that sees the
  // session settled no longer finds its agent running.
  for (const std::string& id : settled) co_await stop_settled(id);
  // Runs for every flag change; when archived was not given, the list holds just the session
  // itself.
  co_await store::emit_sessions_changed(touched, sink);

  // Read again because the adoption step may have altered the entry since its flags were stored.
  // The answer is empty if the session has gone meanwhile.
  auto after_or = co_await store::find_session(session_id);
  auto after = CO_TRY(std::move(after_or));
  co_return std::move(after);
}

}  // namespace nolm::session_actions
