/*
 * Carries out changes to a bot together with what follows from them in its chats, routines,
 * library and running agents. The bot's own record is changed by the bots module; the code here
 * supplies the follow-ups and sends the events. A bot's chats are the sessions whose working
 * directory matches the bot's path. Some follow-ups may fail without undoing the saved change, so
 * an error answer doesn't always mean that nothing was stored.
 */
#include "session_actions/bot_commands.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "bots/auto_merge.h"
#include "bots/bot_lookups.h"
#include "bots/bot_making.h"
#include "bots/bot_sessions.h"
#include "bots/chat_followups.h"
#include "bots/session_notes.h"
#include "engine/live_sessions.h"
#include "events/event_sink.h"
#include "library/library_file.h"
#include "routines/routine_file.h"
#include "session_actions/session_commands.h"
#include "store/session_index.h"

namespace nolm::session_actions {

asio::awaitable<Result<bots::Bot>> update_bot(std::string reference, std::string name,
                                              std::optional<bots::BotAvatar> avatar,
                                              events::EventSink& sink) {
  auto renamed_or =
      co_await bots::rename_bot_record(std::move(reference), std::move(name), std::move(avatar));
  auto renamed = CO_TRY(std::move(renamed_or));
  const bots::Bot& bot = renamed.bot;
  // If only the avatar changed, there are no chats to rename and no note to queue.
  if (bot.name == renamed.old_name) co_return bot;
  auto chats = co_await bots::bot_chats(bot.path);
  // The new name is already saved, so a failed chat lookup only skips the renaming; the note is
  // still queued.
  if (chats) {
    for (const auto& chat : *chats) {
      // One chat that cannot be renamed leaves the others to be.
      co_await rename_session(chat.session_id, bot.name, sink);
    }
  }
  bots::queue_bot_note(bot.path, bots::BotNoteKind::Renamed,
                       bots::rename_note(renamed.old_name, bot.name));
  co_return bot;
}

namespace {

asio::awaitable<Result<>> drop_bot_routines(bots::Bot bot) {
  // Holds `bot` by reference, which works because this frame stays alive until the awaited update
  // has finished.
  auto drop = [&bot](std::vector<routines::Routine>& list) -> Result<> {
    std::erase_if(list, [&](const routines::Routine& r) { return r.bot_id == bot.id; });
    return {};
  };
  co_return co_await routines::update_routines<void>(std::move(drop));
}

asio::awaitable<Result<>> forget_bot_library(bots::Bot bot) {
  co_return co_await library::forget_bot_library(bot.id);
}

}  // namespace

asio::awaitable<Result<>> remove_bot(std::string id, events::EventSink& sink) {
  bots::BotRemovalSteps steps;
  steps.stop_chats = [&sink](bots::Bot bot) -> asio::awaitable<Result<>> {
    auto sessions_or = co_await store::load_sessions();
    auto sessions = CO_TRY(std::move(sessions_or));
    for (const auto& item : sessions) {
      // Archived chats are passed over, so a repeated removal takes up only those still open.
      if (item.archived || !bots::same_components(item.cwd, bot.path)) continue;
      store::SessionFlags settle;
      settle.archived = true;
      // The first chat that can't be archived ends this step with its error; chats archived before
      // it stay archived.
      CO_TRY_DISCARD(co_await session_actions::set_session_flags(item.session_id, settle, sink));
    }
    co_return Result<>{};
  };
  steps.drop_routines = drop_bot_routines;
  steps.forget_library = forget_bot_library;
  co_return co_await bots::remove_bot(std::move(id), std::move(steps));
}

// stop_chats is left unset: archiving a chat needs an event sink, and this function is given none.
asio::awaitable<void> finish_cut_bot_removals() {
  bots::BotRemovalSteps steps;
  steps.drop_routines = drop_bot_routines;
  steps.forget_library = forget_bot_library;
  co_await bots::finish_cut_bot_removals(std::move(steps));
}

asio::awaitable<Result<bots::Bot>> edit_bot(std::string reference, std::string name,
                                            std::optional<bots::BotAvatar> avatar,
                                            std::optional<records::ApprovalPolicy> mode,
                                            events::EventSink& sink) {
  auto bot = co_await update_bot(std::move(reference), std::move(name), std::move(avatar), sink);
  if (!bot) co_return bot;
  // Sent before the permission is tried, so listeners learn of the saved name and face even if the
  // next part fails.
  sink.emit("bots_changed", nullptr);
  if (!mode) co_return bot;
  auto chat = co_await bots::latest_bot_chat(*bot);
  // Without a readable latest chat, or when it already has this mode, there is nothing to save and
  // the edit counts as done.
  if (!chat || chat->permission_mode == *mode) co_return bot;
  std::optional<records::SessionIndexItem> changed;
  auto saved =
      co_await store::change_index_entry(chat->session_id, [&](records::SessionIndexItem& entry) {
        entry.permission_mode = *mode;
        // Copied inside the callback, so the events below carry the entry with its new mode. If
        // the callback never ran, `changed` stays empty and no session event is sent.
        changed = entry;
        return store::IndexChange::Save;
      });
  // The new name and face stay saved: the answer says what was not.
  if (!saved)
    co_return std::unexpected(
        with_cause("saved the name and face, but not the permission", saved.error()));
  if (!changed) co_return bot;
  const auto payload = records::write_session_index_item(records::as_value, *changed);
  sink.emit("session_changed", payload);
  sink.emit("bot_permission_changed", payload);
  co_return bot;
}

asio::awaitable<Result<>> set_bot_auto_merge(std::string reference, bool on) {
  auto bot_or = co_await bots::set_bot_auto_merge(std::move(reference), on);
  auto bot = CO_TRY(std::move(bot_or));
  auto sessions = co_await store::load_sessions();
  // The switch is already stored at this point, so an unreadable session index is logged and the
  // answer is still a success.
  if (!sessions) {
    log_line("[bots err] auto-merge of " + log_safe(bot.name) +
             " reaches running agents only later: " + sessions.error());
    co_return Result<>{};
  }
  for (const auto& item : *sessions) {
    if (item.archived || !bots::same_components(item.cwd, bot.path)) continue;
    co_await engine::close_agent_if_idle(item.session_id);
  }
  co_return Result<>{};
}

}  // namespace nolm::session_actions
