// The existing-session road of send_message when no agent runs: the agent
// is started for the message, then its turn begins.

#include "base/log.h"
#include "bots/bot_list.h"
#include "bots/bot_note.h"
#include "bots/chat_followups.h"
#include "bots/chat_opening.h"
#include "bots/session_notes.h"
#include "engine/message_delivery.h"
#include "engine/send_internal.h"
#include "engine/turn_settings.h"
#include "git/branch_worktrees.h"
#include "git/repo_queries.h"
#include "git/worktrees.h"
#include "records/agent_event_payload.h"
#include "routines/routine_runs.h"
#include "store/session_index.h"
#include "store/session_log_reader.h"

namespace nolm::engine {

namespace {

using Kind = HarnessKind::Kind;
namespace fs = std::filesystem;

// A missing path, an unreadable one or a plain file reads as false: the error_code overload
// reports a filesystem failure through ec where the other would throw.
bool folder_exists(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Whether the chat's log already holds a conversation, by its text.
asio::awaitable<bool> log_has_conversation(const std::string& session_id) {
  auto path = co_await store::session_log_path(session_id);
  // A session without a log path counts as having no conversation, so a welcome can still open it.
  if (!path) co_return false;
  const std::string text = co_await bots::read_text_or_empty(*path);
  co_return text.find("\"user_message\"") != std::string::npos ||
      text.find("\"assistant_text\"") != std::string::npos;
}

// Works through three sources in order and stops at the first that settles the matter: the bot's
// own opening, a note already pending, then a handover written from earlier chats. A folder
// without a bot gets nothing.
asio::awaitable<void> give_bot_notes(const std::string& session_id, const std::string& folder,
                                     const records::HarnessKind& harness) {
  auto bot = co_await bots::bot_for_path(folder);
  if (!bot) co_return;
  // A failed listing is treated as an empty one: the welcome below may still run, while the
  // handover finds no entry for the session and stops.
  auto listed = co_await bots::bot_chats(folder);
  std::vector<records::SessionIndexItem> chats =
      listed ? std::move(*listed) : std::vector<records::SessionIndexItem>{};
  // A bot with a welcome text opens its chats with messages of its own.
  if (bot->welcome && routines::is_not_routine_run(session_id) &&
      (chats.empty() || chats.front().session_id == session_id) &&
      !bots::chat_greeted(session_id) && !co_await log_has_conversation(session_id)) {
    bots::Bot chosen = *bot;
    co_await bots::open_bot_chat(session_id, std::move(chosen));
  }
  // The first pending note wins: one already there is put straight back.
  if (auto pending = bots::take_handoff(session_id)) {
    bots::offer_handoff(session_id, std::move(*pending));
    co_return;
  }
  // Only the chats listed before this one are handed over. With chats A, B, C and session C, at
  // points to C and earlier becomes A and B; session A is the first entry, has nothing before it
  // and stops here.
  auto at = std::ranges::find(chats, session_id, &records::SessionIndexItem::session_id);
  if (at == chats.end() || at == chats.begin()) co_return;
  // Once the main agent has written text here, the handover is no longer offered. Subagent text
  // does not count, and a log that cannot be read is taken as holding none.
  auto events = co_await store::read_session_events(session_id);
  if (events) {
    for (const auto& event : *events) {
      if (!event.subagent && std::holds_alternative<records::AssistantText>(event.payload)) {
        co_return;
      }
    }
  }
  std::vector<records::SessionIndexItem> earlier(chats.begin(), at);
  bots::offer_handoff(session_id, co_await bots::bot_handover_note(harness, std::move(earlier)));
}

// Clears the fork source once the fork's first agent has started.
asio::awaitable<Result<>> clear_fork_from(const std::string& session_id) {
  store::IndexEditor edit = [&session_id](store::SessionList& list) {  // trivial-capture
    auto entry = std::ranges::find(list, session_id, &records::SessionIndexItem::session_id);
    // A session gone from the index is no error: nothing is changed and nothing needs saving.
    if (entry == list.end()) return store::IndexChange::Discard;
    entry->fork_from.reset();
    return store::IndexChange::Save;
  };
  co_return co_await store::change_index(std::move(edit));
}

}  // namespace

asio::awaitable<SendAnswer<SendOutcome>> start_agent_for_message(
    const SendRequest& request, const PreparedSend& prepared,
    const std::optional<records::SessionIndexItem>& entry, const std::string& folder,
    std::vector<records::IssueRef> issues, SlotState& slot, TurnCell& started) {
  events::EventSink& sink = *request.sink;
  // Settings are recorded before any worktree or process exists, so an error here leaves nothing
  // to undo.
  CO_TRY_VOID(co_await record_turn_settings(request.session_id, prepared.model, prepared.effort,
                                            prepared.permission_mode, prepared.fast, sink));

  // Kept apart from fork_from below, which stays empty for some harnesses: the stored source is
  // cleared after the start for all of them.
  const std::optional<std::string> fork_source = entry ? entry->fork_from : std::nullopt;
  const bool claude = prepared.harness.kind() == Kind::ClaudeCode;
  std::string cwd = folder;
  std::optional<std::string> new_worktree;
  std::optional<std::string> baseline;
  if (entry && entry->fork_from && entry->worktree_name) {
    // Claude Code is started in the project and makes the worktree itself through "-w", so the
    // baseline is the project's HEAD commit and not a state of the session's folder.
    if (claude) {
      cwd = entry->project_path;
      new_worktree = entry->worktree_name;
      baseline = co_await git::resolve_commit(entry->project_path, "HEAD");
    } else {
      // The other harnesses refuse new_worktree, so the worktree is made here. The fork source
      // stays stored until a start succeeds, so a second try comes this way again and must not add
      // a folder that is already there.
      if (!folder_exists(folder)) {
        auto base = co_await git::refresh_default_base(entry->project_path);
        CO_TRY_DISCARD(co_await git::add_worktree(entry->project_path, *entry->worktree_name,
                                                  base.value_or("HEAD")));
      }
      baseline = co_await turn_baseline(folder);
    }
  } else {
    baseline = co_await turn_baseline(folder);
  }

  std::optional<std::string> fork_from;
  // Pi and Fx are left out because refusal() turns down a start that carries a fork source for
  // them.
  if (prepared.harness.kind() == Kind::ClaudeCode || prepared.harness.kind() == Kind::Codex ||
      prepared.harness.kind() == Kind::Grok || prepared.harness.kind() == Kind::OpenCode) {
    fork_from = fork_source;
  }

  co_await give_bot_notes(request.session_id, folder, prepared.harness);
  bots::HandOver hand_over;
  if (entry) hand_over = co_await bots::hand_over_note(*entry);

  AgentStart start;
  start.harness = prepared.harness;
  start.session_id = request.session_id;
  start.cwd = cwd;
  start.folder = folder;
  start.sink = &sink;
  start.model = prepared.record;
  start.new_worktree = new_worktree;
  // claude_arguments tests fork_from before fresh, so a source left in place would fork the old
  // conversation although a new one was asked for.
  start.fork_from = hand_over.fresh ? std::nullopt : fork_from;
  start.fast = prepared.fast;
  start.fresh = hand_over.fresh;
  start.permission_mode = prepared.permission_mode;
  start.effort = prepared.effort;
  auto counter = co_await session_counter(slot, request.session_id);
  start.counter = CO_TRY(std::move(counter));
  auto agent_or = co_await start_agent(std::move(start));
  auto agent = CO_TRY(std::move(agent_or));

  // Cleared only now, so a start that failed above keeps its source and the next message forks
  // again.
  if (fork_source) {
    CO_TRY_VOID(co_await clear_fork_from(request.session_id));
  }

  TurnMessage message = turn_message(request, prepared, std::move(baseline));
  auto began = co_await begin_agent_turn(agent, std::move(message), sink);
  // An agent whose turn did not begin is closed and never reaches the slot.
  if (!began) {
    (void)co_await close_agent(std::move(agent));
    co_return std::unexpected(prompt_not_handed(began.error()));
  }
  // The turn is copied out first, since the next line moves the agent away.
  started = agent.turn;
  place_agent(slot, std::move(agent));
  co_return Sent{.issues = std::move(issues), .queued = std::nullopt};
}

}  // namespace nolm::engine
