/*
 * Finds bots by id, name or folder, traces sessions to the bot they work for, and limits how bots
 * message each other. A session is tied to a bot when it or a near ancestor runs in a bot's
 * folder; some lookups also accept one that is, or descends from, a session on the owed parent
 * reports. nearest_bot_chat fetches parents one by one, while the listings walk a loaded index.
 * For messages, outgoing_exchange supplies the exchange and hop, and check_bot_message then judges
 * the message and records it in an in-memory book that lasts as long as the process.
 */
#include "bots/bot_lookups.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/unicode.h"
#include "base/uuid.h"
#include "bots/bot_making.h"
#include "bots/session_notes.h"
#include "remote/parent_reports.h"
#include "store/session_index.h"
#include "store/session_queries.h"

namespace nolm::bots {

namespace {

constexpr size_t kMostSessions = 8;  // the session and seven ancestors

// Makes names comparable without regard to case or outer blanks: " Ada " and "ADA" are the same
// name.
std::string folded_name(std::string_view name) { return to_lower_unicode(trim_white_space(name)); }

bool in_some_bot_folder(std::span<const Bot> bots, const records::SessionIndexItem& entry) {
  return std::ranges::any_of(bots, [&](const Bot& bot) { return same_path(bot.path, entry.cwd); });
}

using ById = std::unordered_map<std::string_view, const records::SessionIndexItem*>;

// The keys and pointers borrow from `list`, which must stay alive and unchanged as long as the
// map. Of two entries with one id, the first is kept.
ById index_by_id(std::span<const records::SessionIndexItem> list) {
  ById by_id;
  for (const auto& item : list) by_id.emplace(item.session_id, &item);
  return by_id;
}

// The first of the entry and its ancestors, eight at most, for which
// `stop` holds.
template <class Stop>
const records::SessionIndexItem* walk_up(const ById& by_id, const records::SessionIndexItem& start,
                                         Stop stop) {
  const records::SessionIndexItem* current = &start;
  // The bound also ends a circle of parents, such as A under B under A; the test below catches
  // only a session that is its own parent.
  for (size_t looked = 0; looked < kMostSessions; ++looked) {
    if (stop(*current)) return current;
    const auto& parent = current->parent_session_id;
    if (!parent || *parent == current->session_id) return nullptr;
    auto found = by_id.find(*parent);
    if (found == by_id.end()) return nullptr;
    current = found->second;
  }
  return nullptr;
}

}  // namespace

// Works byte by byte; bytes from 0x80 up pass unchanged, so UTF-8 letters stay whole.
std::string quoted_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\u{";
      if (byte >= 0x10) out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
      out += '}';
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

bool same_bot_name(std::string_view a, std::string_view b) {
  return folded_name(a) == folded_name(b);
}

Result<Bot> match_bot(std::span<const Bot> bots, std::string_view reference) {
  // An id pasted with the blanks around it still names its bot.
  reference = trim_white_space(reference);
  // Ids go first and must match exactly, so a bot whose name equals another bot's id cannot hide
  // that bot.
  for (const Bot& bot : bots) {
    if (bot.id == reference) return bot;
  }
  const std::string wanted = folded_name(reference);
  // All matches are gathered instead of stopping at the first, so that a shared name is refused
  // with the ids to choose from.
  std::vector<const Bot*> named;
  for (const Bot& bot : bots) {
    if (folded_name(bot.name) == wanted) named.push_back(&bot);
  }
  if (named.size() == 1) return *named.front();
  if (named.empty()) {
    return std::unexpected("no bot named " + quoted_name(reference) +
                           " — `nolm bot ls` lists them");
  }
  std::string ids;
  for (const Bot* bot : named) {
    if (!ids.empty()) ids += ", ";
    ids += bot->id;
  }
  return std::unexpected(std::to_string(named.size()) + " bots are named " +
                         quoted_name(reference) + " — name one by id: " + ids);
}

asio::awaitable<Result<Bot>> find_bot(std::string reference) {
  auto bots_or = co_await load_bots();
  auto bots = CO_TRY(std::move(bots_or));
  co_return match_bot(bots, reference);
}

bool same_components(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

asio::awaitable<std::optional<Bot>> bot_for_folder(std::string path) {
  auto bots = co_await read_bots_file();
  if (!bots) co_return std::nullopt;
  for (Bot& bot : *bots) {
    if (same_components(bot.path, path)) co_return std::move(bot);
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<records::SessionIndexItem>> nearest_bot_chat(
    records::SessionIndexItem entry) {
  auto bots = co_await read_bots_file();
  if (!bots || bots->empty()) co_return std::nullopt;
  // The session and at most seven ancestors, each parent looked up afresh.
  records::SessionIndexItem current = std::move(entry);
  for (int count = 0; count < 8; ++count) {
    if (in_some_bot_folder(*bots, current)) co_return current;
    // The eighth session has just been tested; its parent would lie beyond the limit, so it is not
    // fetched.
    if (count == 7) break;
    auto parent = co_await store::parent_session(current);
    // A failed lookup and a session without a parent both end the search with none.
    if (!parent || !*parent) co_return std::nullopt;
    current = std::move(**parent);
  }
  co_return std::nullopt;
}

asio::awaitable<Result<std::optional<std::string>>> owing_ancestor(
    records::SessionIndexItem entry) {
  // Read whole: a file that does not parse fails the look-up, so that an
  // update owed to a parent elsewhere is reported lost rather than dropped.
  auto reports_or = co_await remote::read_parent_reports();
  auto reports = CO_TRY(std::move(reports_or));
  if (reports.owed.empty()) co_return std::optional<std::string>{};
  auto index_or = co_await store::load_index();
  auto index = CO_TRY(std::move(index_or));
  std::set<std::string_view> owed(reports.owed.begin(), reports.owed.end());
  // `entry` is tested before its ancestors, so its own id can be the answer. The temporary map is
  // gone after this statement, but the result points into the index or `entry`, not into the map.
  const auto* found = walk_up(index_by_id(*index), entry, [&](const records::SessionIndexItem& e) {
    return owed.contains(e.session_id);
  });
  if (!found) co_return std::optional<std::string>{};
  co_return found->session_id;
}

asio::awaitable<bool> is_bot_task(records::SessionIndexItem entry) {
  // A session in a bot's own folder is the bot's chat, not a task. This has to be ruled out first,
  // because nearest_bot_chat starts with the session itself and would find it.
  auto own = co_await bot_for_path(entry.cwd);
  if (own) co_return false;
  auto chat = co_await nearest_bot_chat(std::move(entry));
  co_return chat.has_value();
}

// Wider than is_bot_task: a chat in a bot's own folder gives true, and so does a session tied only
// to an owed report. An index that cannot be loaded gives false.
asio::awaitable<bool> task_bot(records::SessionIndexItem entry) {
  auto chat = co_await nearest_bot_chat(entry);
  if (chat) co_return true;
  const std::vector<std::string> owed = co_await remote::load_parent_reports();
  if (owed.empty()) co_return false;
  auto index = co_await store::load_index();
  if (!index) co_return false;
  co_return store::ancestry_contains(**index, entry, store::SessionIds(owed.begin(), owed.end()));
}

asio::awaitable<std::vector<records::SessionIndexItem>> open_bot_tasks_where(
    std::function<bool(const records::SessionIndexItem&)> where) {
  std::vector<records::SessionIndexItem> out;
  auto index = co_await store::load_index();
  if (!index) co_return out;
  auto bots = co_await read_bots_file();
  const std::vector<std::string> owed_ids = co_await remote::load_parent_reports();
  // The set holds views into `owed_ids`, which has to outlive it.
  std::set<std::string_view> owed(owed_ids.begin(), owed_ids.end());
  // An unreadable bot list does not end the search, since sessions can still qualify through owed
  // reports.
  const bool any_bot = bots && !bots->empty();
  if (!any_bot && owed.empty()) co_return out;
  const ById by_id = index_by_id(**index);
  for (const auto& entry : **index) {
    if (entry.archived || !where(entry)) continue;
    // The walk starts at the entry itself, so unlike open_tasks_by_bot this also returns chats in
    // a bot's own folder.
    const bool chat = any_bot && walk_up(by_id, entry, [&](const records::SessionIndexItem& e) {
                                   return in_some_bot_folder(*bots, e);
                                 }) != nullptr;
    const bool owing =
        !chat && !owed.empty() && walk_up(by_id, entry, [&](const records::SessionIndexItem& e) {
                                    return owed.contains(e.session_id);
                                  }) != nullptr;
    if (chat || owing) out.push_back(entry);
  }
  co_return out;
}

// Groups open sessions by bot id, in the order of `sessions`. A bot without tasks has no key in
// the map.
std::map<std::string, std::vector<records::SessionIndexItem>, std::less<>> open_tasks_by_bot(
    std::span<const records::SessionIndexItem> sessions, std::span<const Bot> bots) {
  const ById by_id = index_by_id(sessions);
  std::map<std::string, std::vector<records::SessionIndexItem>, std::less<>> out;
  for (const auto& entry : sessions) {
    if (entry.archived || in_some_bot_folder(bots, entry)) continue;
    // The walk stops at the nearest bot chat: a task below bot B's chat, itself below bot A's,
    // goes to B and not to A.
    const auto* chat = walk_up(by_id, entry, [&](const records::SessionIndexItem& e) {
      return in_some_bot_folder(bots, e);
    });
    if (!chat) continue;
    // There is no break, so bots that share a folder each get the task.
    for (const Bot& bot : bots) {
      if (same_path(chat->cwd, bot.path)) out[bot.id].push_back(entry);
    }
  }
  return out;
}

// `bot` must be among `bots`, since only ids from that list become keys. Every bot's tasks are
// grouped on each call, so open_tasks_by_bot serves better when several bots are wanted.
std::vector<records::SessionIndexItem> bot_open_tasks(
    const Bot& bot, std::span<const records::SessionIndexItem> sessions,
    std::span<const Bot> bots) {
  auto all = open_tasks_by_bot(sessions, bots);
  auto own = all.find(bot.id);
  if (own == all.end()) return {};
  return std::move(own->second);
}

// Talk between bots.

namespace {

using Clock = std::chrono::steady_clock;

struct TalkBook {
  // The exchange log: per exchange, the (receiving bot, hash of the trimmed
  // text) pairs already sent. Taken before times_mutex.
  std::mutex sent_mutex;
  std::map<std::string, std::set<std::pair<std::string, uint64_t>>, std::less<>>
      sent;  // guarded by sent_mutex
  // The pair windows: per pair of bots (ids in order), when their messages
  // passed, oldest first.
  std::mutex times_mutex;
  // Empty means the steady clock; now_locked makes the choice.
  BotTalkClock clock;  // guarded by times_mutex
  std::map<std::pair<std::string, std::string>, std::deque<Clock::time_point>>
      times;  // guarded by times_mutex
};

TalkBook& book() {
  static auto* book = new TalkBook();
  return *book;
}

// The caller holds times_mutex.
Clock::time_point now_locked(TalkBook& b) { return b.clock ? b.clock() : Clock::now(); }

// Trimming first means that a text resent with other blanks around it still counts as a repeat.
uint64_t text_hash(std::string_view text) {
  return static_cast<uint64_t>(std::hash<std::string_view>{}(trim_white_space(text)));
}

}  // namespace

asio::awaitable<BotExchange> outgoing_exchange(std::string session_id) {
  // Only the sessions that received a bot's message are in an exchange; a
  // sender outside one starts a new exchange with every message.
  if (auto received = session_exchange(session_id)) {
    // A session that received hop 2 sends hop 3 in the same exchange, so a chain of replies moves
    // toward max_hops.
    co_return BotExchange{std::move(received->first), received->second + 1};
  }
  co_return BotExchange{to_string(new_uuid_v4()), 1};
}

// A refused message is added to neither record, so one refused as TooFast can be sent again later
// without counting as a Repeat. A hop equal to max_hops still passes.
TalkVerdict check_bot_message(std::string_view from_bot, std::string_view to_bot,
                              std::string_view chain, uint32_t hop, std::string_view text) {
  if (hop > max_hops) return TalkVerdict::TooDeep;
  TalkBook& b = book();
  std::pair<std::string, uint64_t> said{std::string(to_bot), text_hash(text)};
  // Held to the end, which makes the look-up and the insert one step: two equal messages at the
  // same moment cannot both pass.
  std::lock_guard sent_lock(b.sent_mutex);
  auto chain_sent = b.sent.find(chain);
  if (chain_sent != b.sent.end() && chain_sent->second.contains(said)) {
    return TalkVerdict::Repeat;
  }
  std::lock_guard times_lock(b.times_mutex);
  // The smaller id goes first, so A to B and B to A share one window and one limit.
  std::pair<std::string, std::string> pair{std::string(std::min(from_bot, to_bot)),
                                           std::string(std::max(from_bot, to_bot))};
  auto& times = b.times[std::move(pair)];
  // Read under times_mutex, so entries are appended in time order and the oldest is at the front.
  // One exactly kBotTalkWindow old is dropped before the count.
  const auto now = now_locked(b);
  while (!times.empty() && now - times.front() >= kBotTalkWindow) times.pop_front();
  if (times.size() >= kMaxBotMessages) return TalkVerdict::TooFast;
  times.push_back(now);
  b.sent[std::string(chain)].insert(std::move(said));
  return TalkVerdict::Allowed;
}

// Adds to the pair's window without testing the limit or touching the exchange log. The entry
// counts against later messages, so the next check_bot_message for the pair may answer TooFast;
// expired entries are removed there, not here.
void count_bot_talk(std::string_view from_bot, std::string_view to_bot) {
  TalkBook& b = book();
  std::lock_guard lock(b.times_mutex);
  std::pair<std::string, std::string> pair{std::string(std::min(from_bot, to_bot)),
                                           std::string(std::max(from_bot, to_bot))};
  b.times[std::move(pair)].push_back(now_locked(b));
}

// Times already recorded stay and are then measured against the new clock.
void set_bot_talk_clock_for_tests(BotTalkClock clock) {
  TalkBook& b = book();
  std::lock_guard lock(b.times_mutex);
  b.clock = std::move(clock);
}

void forget_bot_talk_for_tests() {
  TalkBook& b = book();
  // Same order as in check_bot_message; the reverse order could deadlock with it.
  std::lock_guard sent_lock(b.sent_mutex);
  std::lock_guard lock(b.times_mutex);
  b.clock = nullptr;
  b.sent.clear();
  b.times.clear();
}

}  // namespace nolm::bots
