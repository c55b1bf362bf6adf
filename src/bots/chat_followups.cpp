#include "bots/chat_followups.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/log.h"
#include "base/time.h"
#include "bots/bot_lookups.h"
#include "bots/bot_sessions.h"
#include "bots/handoffs.h"
#include "bots/session_notes.h"
#include "bots/task_note.h"
#include "remote/bot_answers.h"
#include "store/session_index.h"
#include "store/session_log_reader.h"
#include "store/session_queries.h"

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
  // Kept before they are copied: a copy of every open session for each bot
  // made listing 20 bots several times slower.
  auto listed = co_await store::list_sessions_by_archived(
      false, [&folder](const records::SessionIndexItem& item) {
        return !item.routine_run && same_path(item.cwd, folder);
      });
  auto chats = CO_TRY(std::move(listed));
  // By the time each was made; a time that does not read comes first.
  std::ranges::stable_sort(chats, {}, [](const records::SessionIndexItem& item) {
    return parse_rfc3339(item.created).value_or(std::chrono::system_clock::time_point::min());
  });
  co_return chats;
}

asio::awaitable<LastSwitch> last_switch(records::HarnessKind harness, std::string session_id) {
  LastSwitch out;
  size_t had = 0;
  // Widen the window only while nothing in it decides.
  for (uint32_t turns = 4;; turns = turns > (1u << 30) ? turns : turns * 2) {
    auto page = co_await store::read_recent_turns(session_id, std::nullopt, turns);
    // A log that cannot be read ends the scan where it stands.
    if (!page) co_return out;
    out = last_switch(harness, page->events);
    if (out.event || out.own_reply_first) co_return out;
    if (!page->older_before || page->events.size() <= had) co_return out;
    had = page->events.size();
  }
}

asio::awaitable<HandOver> hand_over_note(records::SessionIndexItem entry) {
  if (!entry.switched) co_return HandOver{};
  const LastSwitch last = co_await last_switch(entry.harness, entry.session_id);
  if (!last.event || last.event->to != entry.harness) {
    // The agent took over already: nothing more to hand it.
    while (take_handoff_piece(entry.session_id)) {
    }
    co_return HandOver{};
  }
  if (!handoff_piece_pending(entry.session_id)) {
    auto read = co_await store::read_session_events(entry.session_id);
    const std::vector<records::AgentEvent> events =
        read ? std::move(*read) : std::vector<records::AgentEvent>{};
    auto path = co_await store::session_log_path(entry.session_id);
    std::string note =
        task_note_text(entry, events, *last.event, path ? path->string() : std::string());
    append_handoff(entry.session_id, note);
    file_handoff_piece(entry.session_id, std::move(note));
  }
  // A harness that already began its conversation after the switch, or
  // one moved back to its own, picks it up; any other begins its own.
  const bool resume = last.event->resumed || last.seen_after;
  co_return HandOver{.given = true, .fresh = !resume};
}

asio::awaitable<Result<>> answer_waiters(std::string session_id, std::vector<OwedReply> waiters,
                                         std::string outcome, events::EventSink& sink,
                                         PassMessage pass) {
  auto replier_or = co_await store::find_session(session_id);
  auto replier = CO_TRY(std::move(replier_or));
  if (!replier) co_return Result<>{};
  auto bot = co_await bot_for_path(replier->cwd);
  if (!bot) co_return Result<>{};
  for (const auto& owed : waiters) {
    if (owed.ask_id) {
      remote::Answer answer{
          .session_id = session_id, .title = bot->name, .bot_id = bot->id, .text = outcome};
      auto recorded = co_await remote::record_answer(*owed.ask_id, std::move(answer));
      if (!recorded) log_line("[bot answer err] " + log_safe(recorded.error()));
      continue;
    }
    std::string target = owed.session_id;
    if (owed.bot_id) {
      auto asker = co_await find_bot(*owed.bot_id);
      if (!asker) continue;
      auto chat = co_await latest_bot_chat(*asker);
      if (!chat) continue;
      count_bot_talk(bot->id, asker->id);
      target = chat->session_id;
    }
    records::MessageSender sender;
    sender.session_id = session_id;
    sender.title = bot->name;
    sender.bot_id = bot->id;
    sender.chain = owed.chain;
    if (owed.hop) sender.hop = *owed.hop + 1;
    sender.reply = true;
    // One asker that cannot be reached does not cost the others their answer.
    auto passed = co_await pass(std::move(target), outcome, std::move(sender), sink);
    if (!passed) log_line("[bot answer err] " + log_safe(passed.error()));
  }
  co_return Result<>{};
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
