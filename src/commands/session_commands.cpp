/*
 * Carries out changes to a session's title and flags, tells listeners about them through the event
 * sink, and stops agents. Archiving is the involved case: it spreads from a session to its family
 * and, for a bot's session, to the bot's other chats. Each change is written to the store first,
 * then one event covers the touched sessions, and only then are the agents of the archived ones
 * stopped. Store errors are returned to the caller, whereas a failed agent stop during archiving
 * is only logged.
 */
#include "commands/session_commands.h"

#include <algorithm>

#include "base/log.h"
#include "base/unicode.h"
#include "bots/bot_list.h"
#include "bots/chat_followups.h"
#include "engine/interrupt.h"
#include "engine/live_sessions.h"
#include "store/session_events.h"
#include "store/session_families.h"
#include "store/session_queries.h"
#include "store/sessions_changed.h"

namespace nolm::commands {

asio::awaitable<Result<>> rename_session(std::string session_id, std::string title,
                                         events::EventSink& sink) {
  if (title.empty()) co_return std::unexpected(std::string("A session title cannot be empty"));
  auto changed = co_await store::rename_session_title(session_id, title);
  if (!changed) co_return std::unexpected(changed.error());
  // An empty result means no title was changed, so the call succeeds without an event.
  if (!*changed) co_return Result<>{};
  // The payload takes the id and title from the stored record and not from the arguments, so
  // listeners see what was saved.
  store::SessionTitlePayload payload{
      .session_id = (*changed)->session_id, .title = (*changed)->title, .title_locked = true};
  store::emit_session_title(sink, payload);
  co_return Result<>{};
}

asio::awaitable<Result<>> stop_session_command(std::string session_id, events::EventSink& sink) {
  co_return co_await engine::interrupt_session(std::move(session_id), sink);
}

namespace {

asio::awaitable<void> stop_agent_of(std::string session_id) {
  auto agent = co_await engine::take_agent(session_id);
  // A session without an agent to take is the normal quiet case.
  if (!agent) co_return;
  auto stopped = co_await engine::stop_agent(std::move(*agent));
  // The failure is logged and not returned, because the flags are already stored by now and the
  // remaining sessions still need their agents stopped.
  if (!stopped) {
    log_line("could not stop settled session " + log_safe(session_id) + ": " +
             log_safe(stopped.error()));
  }
}

// Keeps the order of first insertion. A session can be reached by more than one route, such as
// family and bot chats, and must be reported and stopped once.
void add_once(std::vector<std::string>& ids, const std::string& id) {
  if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
}

}  // namespace

asio::awaitable<Result<std::optional<records::SessionIndexItem>>> stop_settled_session(
    std::string session_id, store::SessionFlags flags, events::EventSink& sink) {
  auto before = co_await store::find_session(session_id);
  if (!before) co_return std::unexpected(before.error());
  if (!*before) co_return std::nullopt;
  // The old state and folder are read before the write below, since afterwards an archived session
  // would look the same whether it was just archived or had been before.
  const bool was_archived = (*before)->archived;
  const std::string folder = (*before)->cwd;

  auto changed = co_await store::set_session_flags(session_id, flags);
  if (!changed) co_return std::unexpected(changed.error());
  if (!*changed) co_return std::nullopt;

  std::vector<std::string> touched{session_id};
  std::vector<std::string> settled;
  // The flag has three states. Unset skips this whole block; true archives the family and marks it
  // for stopping; false unarchives the family and leaves settled empty, so no agent is stopped.
  if (flags.archived) {
    if (*flags.archived) settled.push_back(session_id);
    auto family = co_await store::session_family_ids(session_id);
    if (!family) co_return std::unexpected(family.error());
    // Only the archived flag is copied, so other flags in the request stay with the named session.
    store::SessionFlags archived_only{.archived = flags.archived};
    for (const std::string& child : *family) {
      auto child_changed = co_await store::set_session_flags(child, archived_only);
      if (!child_changed) co_return std::unexpected(child_changed.error());
      if (!*child_changed) continue;
      add_once(touched, child);
      if (*flags.archived) add_once(settled, child);
    }
    // Bot chats follow only when the session goes from not archived to archived. Repeating the
    // request doesn't reach them again, and unarchiving one chat leaves the others archived.
    if (*flags.archived && !was_archived) {
      // A bot's chats are put away together.
      auto bot = co_await bots::bot_for_path(folder);
      if (bot) {
        auto chats = co_await bots::bot_chats(bot->path);
        if (chats) {
          for (const auto& chat : *chats) {
            // The session itself was written above, and chats already archived need neither an
            // event nor a stop.
            if (chat.session_id == session_id || chat.archived) continue;
            auto chat_changed = co_await store::set_session_flags(chat.session_id, archived_only);
            if (!chat_changed) co_return std::unexpected(chat_changed.error());
            if (!*chat_changed) continue;
            add_once(touched, chat.session_id);
            add_once(settled, chat.session_id);
          }
        }
      }
    }
    // Children of a settled session are adopted by its nearest live
    // ancestor; unsettling gives them back.
    auto adopted = co_await store::rewrite_session_record(session_id, std::nullopt);
    if (!adopted) co_return std::unexpected(adopted.error());
    // Sessions whose records were rewritten are reported as touched but not added to settled, so
    // their agents keep running.
    for (const std::string& id : *adopted) add_once(touched, id);
  }

  co_await store::emit_sessions_changed(touched, sink);
  for (const std::string& id : settled) co_await stop_agent_of(id);

  // The record is read again because the steps since the first write may have altered it; the
  // caller gets the final state.
  auto after = co_await store::find_session(session_id);
  if (!after) co_return std::unexpected(after.error());
  co_return std::move(*after);
}

asio::awaitable<Result<std::optional<records::SessionIndexItem>>> apply_session_flags(
    std::string session_id, store::SessionFlags flags, events::EventSink& sink) {
  co_return co_await stop_settled_session(std::move(session_id), flags, sink);
}

}  // namespace nolm::commands
