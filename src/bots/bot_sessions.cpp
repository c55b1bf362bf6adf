#include "bots/bot_sessions.h"

#include <algorithm>
#include <unordered_map>

#include "bots/bot_list.h"
#include "bots/chat_followups.h"
#include "bots/session_notes.h"
#include "store/session_index.h"

namespace nolm::bots {

namespace {
constexpr int kMostSessions = 8;
}  // namespace

asio::awaitable<std::optional<records::SessionIndexItem>> bot_for_session_id(
    std::string session_id) {
  auto bots = co_await read_bots_file();
  if (!bots || bots->empty()) co_return std::nullopt;
  auto index = co_await store::load_index();
  if (!index) co_return std::nullopt;
  std::unordered_map<std::string_view, const records::SessionIndexItem*> by_id;
  for (const auto& item : **index) by_id.emplace(item.session_id, &item);

  std::string current = std::move(session_id);
  for (int looked = 0; looked < kMostSessions; ++looked) {
    auto found = by_id.find(current);
    if (found == by_id.end()) co_return std::nullopt;
    const records::SessionIndexItem& entry = *found->second;
    bool in_bot_folder =
        std::ranges::any_of(*bots, [&](const Bot& bot) { return same_path(bot.path, entry.cwd); });
    if (in_bot_folder) co_return entry;
    if (!entry.parent_session_id || *entry.parent_session_id == entry.session_id) break;
    current = *entry.parent_session_id;
  }
  co_return std::nullopt;
}

asio::awaitable<bool> bot_for_session(records::SessionIndexItem entry) {
  // Results are named: g++ 12 mishandles a temporary a co_await yields
  // inside a condition.
  auto own_bot = co_await bot_for_path(entry.cwd);
  if (own_bot) co_return false;
  auto above = co_await bot_for_session_id(entry.session_id);
  co_return above.has_value();
}

asio::awaitable<records::SessionIndexItem> bot_chat_for(records::SessionIndexItem entry) {
  if (entry.archived || entry.routine_run) co_return entry;
  auto bot = co_await bot_for_path(entry.cwd);
  if (!bot) co_return entry;
  auto chats = co_await bot_chats(bot->path);
  if (!chats) co_return entry;
  // Oldest first: the newest open chat is the last that is neither settled
  // nor a routine's run.
  for (auto it = chats->rbegin(); it != chats->rend(); ++it) {
    if (!it->archived && !it->routine_run) co_return std::move(*it);
  }
  co_return entry;
}

}  // namespace nolm::bots
