/*
 * Finds the bot a session belongs to and the chat that stands for that bot. Sessions are tied to
 * bots by working folder, and the choice of chat rests on bot_chats being sorted oldest first: its
 * back is the newest chat, its front the first. A failed lookup ends in a fallback value, not an
 * error, so callers cannot tell it from "not found". The table behind bot_lock is the only state
 * kept between calls.
 */
#include "bots/bot_sessions.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/time.h"
#include "bots/bot_list.h"
#include "bots/bot_lookups.h"
#include "bots/chat_followups.h"
#include "bots/session_notes.h"
#include "store/session_index.h"
#include "store/session_queries.h"

namespace nolm::bots {

asio::awaitable<std::optional<records::SessionIndexItem>> bot_for_session_id(
    std::string session_id) {
  auto entry = co_await store::find_session(std::move(session_id));
  if (!entry || !*entry) co_return std::nullopt;
  co_return co_await nearest_bot_chat(std::move(**entry));
}

asio::awaitable<bool> bot_for_session(records::SessionIndexItem entry) {
  // Results are named: g++ 12 mishandles a temporary a co_await yields
  // inside a condition.
  auto own_bot = co_await bot_for_path(entry.cwd);
  // Tested before the climb because bot_for_session_id starts at the session itself and would
  // count a bot's own chat as a task.
  if (own_bot) co_return false;
  auto above = co_await bot_for_session_id(entry.session_id);
  co_return above.has_value();
}

asio::awaitable<records::SessionIndexItem> bot_chat_for(records::SessionIndexItem entry) {
  if (entry.archived || entry.routine_run) co_return entry;
  auto bot = co_await bot_for_path(entry.cwd);
  if (!bot) co_return entry;
  auto chats = co_await bot_chats(bot->path);
  if (!chats || chats->empty()) co_return entry;
  co_return std::move(chats->back());
}

asio::awaitable<std::optional<records::SessionIndexItem>> latest_bot_chat(Bot bot) {
  auto chats = co_await bot_chats(bot.path);
  if (!chats || chats->empty()) co_return std::nullopt;
  co_return std::move(chats->back());
}

asio::awaitable<std::string> first_chat_id(std::string session_id) {
  auto found = co_await store::find_session(session_id);
  if (!found || !*found) co_return session_id;
  auto bot = co_await bot_for_path((*found)->cwd);
  if (!bot) co_return session_id;
  auto chats = co_await bot_chats(bot->path);
  if (!chats || chats->empty()) co_return session_id;
  co_return chats->front().session_id;
}

asio::awaitable<std::optional<records::SessionIndexItem>> newest_bot_session(Bot bot) {
  auto sessions = co_await store::load_sessions();
  if (!sessions) co_return std::nullopt;
  // Points into `sessions`, which must stay unchanged until the item is copied out at the end.
  const records::SessionIndexItem* newest = nullptr;
  std::optional<std::chrono::system_clock::time_point> newest_at;
  for (const auto& item : *sessions) {
    if (item.routine_run || !same_path(item.cwd, bot.path)) continue;
    auto at = parse_rfc3339(item.created);
    // An unreadable time counts as older than any readable one.
    const bool newer = !newest || (at && (!newest_at || *at >= *newest_at)) || (!at && !newest_at);
    // For times 10:00, unreadable, 10:00 the first is taken, the second is skipped because a
    // readable time is already held, and the third replaces the first since equal times pass the
    // >= test.
    if (!newer) continue;
    newest = &item;
    newest_at = at;
  }
  if (!newest) co_return std::nullopt;
  co_return *newest;
}

// The std::mutex guards only the map lookup; the caller still has to lock the AsyncMutex it gets.
// Entries are never removed, so an id keeps giving the same lock, and both statics are left
// undestroyed so they outlast other static objects at exit.
std::shared_ptr<runtime::AsyncMutex> bot_lock(std::string_view bot_id) {
  static auto* mutex = new std::mutex;
  static auto* locks = new std::map<std::string, std::shared_ptr<runtime::AsyncMutex>, std::less<>>;
  std::lock_guard guard(*mutex);
  auto it = locks->find(bot_id);
  if (it == locks->end()) {
    it = locks->emplace(std::string(bot_id), std::make_shared<runtime::AsyncMutex>()).first;
  }
  return it->second;
}

}  // namespace nolm::bots
