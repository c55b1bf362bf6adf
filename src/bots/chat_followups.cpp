#include "bots/chat_followups.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "bots/handoffs.h"
#include "bots/session_notes.h"
#include "store/session_index.h"

namespace nolm::bots {

namespace {

struct Questions {
  std::mutex lock;
  std::map<std::string, std::string, std::less<>> by_session;  // guarded by lock
};
Questions& questions() {
  static auto* q = new Questions;
  return *q;
}

}  // namespace

asio::awaitable<Result<std::vector<records::SessionIndexItem>>> bot_chats(std::string folder) {
  auto index = co_await store::load_index();
  if (!index) co_return std::unexpected(index.error());
  std::vector<records::SessionIndexItem> chats;
  for (const auto& item : **index) {
    if (same_path(item.cwd, folder)) chats.push_back(item);
  }
  std::ranges::stable_sort(chats, {}, &records::SessionIndexItem::created);
  co_return chats;
}

std::string bot_carry_over_note(const Bot& bot,
                                const std::vector<records::SessionIndexItem>& earlier) {
  std::string note =
      "[Nolm: the user just moved you, this bot, to a new chat. " + bot.name + "'s earlier chats:";
  for (const auto& chat : earlier) note += "\n- " + chat.title;
  note += "]\n\n";
  return note;
}

HandOver hand_over_note(const records::SessionIndexItem& entry) {
  if (!entry.switched) return {};
  auto text = take_handoff(entry.session_id);
  if (!text) return {};
  set_pending_note(entry.session_id, std::move(*text));
  return {.given = true, .fresh = false};
}

Result<> answer_waiters(std::string_view, const std::vector<std::string>&, std::string_view,
                        events::EventSink&) {
  return {};
}

void register_name_question(std::string session_id, std::string question) {
  std::lock_guard guard(questions().lock);
  questions().by_session[std::move(session_id)] = std::move(question);
}

std::optional<std::string> take_name_question(std::string_view session_id) {
  std::lock_guard guard(questions().lock);
  auto it = questions().by_session.find(session_id);
  if (it == questions().by_session.end()) return std::nullopt;
  std::string out = std::move(it->second);
  questions().by_session.erase(it);
  return out;
}

}  // namespace nolm::bots
