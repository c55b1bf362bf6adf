/*
 * Two coroutines run around a session's next turn. The first edits the index entry inside one
 * store::change_index call and emits the entry it saved, so listeners never hear of a change that
 * failed to store. The second gathers text waiting for the session and marks it as taken while
 * doing so, so a caller that then fails to deliver it has to hand it back.
 */
#include "engine/turn_settings.h"

#include "bots/bot_list.h"
#include "bots/bot_roster.h"
#include "bots/session_notes.h"
#include "bots/task_updates.h"
#include "events/event_sink.h"
#include "records/session_index_item.h"
#include "store/session_index.h"
#include "store/session_queries.h"

namespace nolm::engine {

asio::awaitable<Result<>> record_turn_settings(std::string session_id, std::string model,
                                               std::optional<records::Effort> effort,
                                               records::ApprovalPolicy permission_mode, bool fast,
                                               events::EventSink& sink) {
  std::optional<records::SessionIndexItem> changed;
  store::IndexEditor edit = [&](store::SessionList& list) {
    auto entry = std::ranges::find(list, session_id, &records::SessionIndexItem::session_id);
    if (entry == list.end()) return store::IndexChange::Discard;
    std::string new_model = model.empty() ? entry->model : model;
    // Being aside or waiting to continue counts as a difference by itself, so a message with
    // unchanged settings still brings the session back.
    bool differs = entry->model != new_model || entry->effort != effort ||
                   entry->permission_mode != permission_mode || entry->fast != fast ||
                   entry->aside || entry->continue_at.has_value();
    if (!differs) return store::IndexChange::Discard;
    entry->aside = false;
    entry->continue_at.reset();
    entry->continue_off = false;
    entry->model = std::move(new_model);
    entry->effort = effort;
    entry->permission_mode = permission_mode;
    entry->fast = fast;
    // Copied inside the edit so the event carries the entry as saved; it stays empty on Discard,
    // and then nothing is emitted.
    changed = *entry;
    return store::IndexChange::Save;
  };
  CO_TRY_VOID(co_await store::change_index(std::move(edit)));
  if (changed)
    sink.emit("session_changed", records::write_session_index_item(records::as_value, *changed));
  co_return Result<>{};
}

asio::awaitable<std::optional<std::string>> take_roster_note(std::string session_id) {
  auto pending = bots::take_handoff(session_id);
  std::string notes;
  auto entry = co_await store::find_session(session_id);
  // A failed lookup, an unknown session or a routine run leaves just the pending note.
  if (entry && *entry && !(*entry)->routine_run) {
    const std::string cwd = (*entry)->cwd;
    if (auto bots_list = co_await bots::read_bots_file()) {
      auto bot = std::ranges::find_if(
          *bots_list, [&](const bots::Bot& b) { return bots::same_path(b.path, cwd); });
      if (bot != bots_list->end()) {
        const auto sent = bots::sent_roster(session_id);
        bots::Bot chat_bot = *bot;
        auto roster = co_await bots::bot_roster(*bots_list, std::move(chat_bot));
        if (sent != roster) {
          // Remembered before delivery, so an unchanged roster is not announced again next turn.
          bots::remember_sent_roster(session_id, roster);
          notes += "[Nolm: the other bots changed. This replaces the list you were given. " +
                   roster + "]\n\n";
        }
      }
    }
    // Taken for any folder, also when the bots file can't be read.
    notes += bots::take_folder_notices(cwd);
    if (auto updates = bots::take_since_last_turn(cwd)) notes += *updates;
  }
  std::string out = pending.value_or("") + notes;
  if (out.empty()) co_return std::nullopt;
  co_return out;
}

}  // namespace nolm::engine
