/*
 * Turns open asks, the permissions and questions that sessions are blocked on, into the JSON cards
 * the tools report, and finds the bot each belongs to. Asks come as a snapshot from one
 * process-wide source function that other code installs. A card goes to a bot when the asking
 * session, or an ancestor within a fixed number of steps, runs in the bot's folder. The coroutines
 * at the end read the session index and the bots file, then rely on functions that work purely on
 * the lists they are given.
 */
#include <algorithm>
#include <iterator>
#include <mutex>

#include "base/utf8.h"
#include "bots/session_notes.h"
#include "json/writer.h"
#include "mcp_server/tools/tool_parts.h"
#include "mcp_server/tools/tools.h"
#include "store/session_index.h"
#include "store/session_queries.h"

namespace nolm::mcp::tools {

namespace {

constexpr size_t kCardInputLimit = 1500;  // Unicode scalar values

// A function-local static is built on first use, so a source can be installed during static
// initialisation without depending on its order.
std::mutex& source_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Touch this only with source_mutex held, as both users below do.
OpenAsksSource& installed_source() {
  static OpenAsksSource source;
  return source;
}

// Returns a copy, and null for a missing member or a non-object, so a card keeps all its keys
// whatever the ask lacks.
Json member_or_null(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

// The reference leads into `object` or to the shared empty array, so looping over the result of a
// temporary `object` would dangle.
const Json& array_or_empty(const Json& object, const char* key) {
  static const Json empty = Json::array();
  if (!object.is_object()) return empty;
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : empty;
}

// The first `limit` characters of the text, an ill-formed byte run counting
// as one.
std::string first_characters(const std::string& text, size_t limit) {
  // Steps over whole characters, so the cut never splits a UTF-8 sequence: "aéb" with a limit of 2
  // is cut after byte 3.
  size_t at = 0;
  for (size_t count = 0; at < text.size() && count < limit; ++count)
    at += utf8_step(text, at).length;
  return text.substr(0, at);
}

// Null for an ask without a text session id; the callers then skip it, so it appears under no
// session.
const std::string* ask_session(const Json& ask) {
  if (!ask.is_object()) return nullptr;
  auto it = ask.find("sessionId");
  return it != ask.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

Json permission_card(const Json& payload) {
  Json options = Json::array();
  for (const Json& option : array_or_empty(payload, "options"))
    options.push_back(Json{{"label", member_or_null(option, "label")},
                           {"option_id", member_or_null(option, "id")}});
  Json tool = nullptr;
  // The display name is preferred; one that is not text falls through to the tool name, and with
  // neither `tool` stays null.
  for (const char* key : {"displayName", "toolName"}) {
    Json value = member_or_null(payload, key);
    if (value.is_string()) {
      tool = std::move(value);
      break;
    }
  }
  // The input is written out as JSON and then cut, so a long one may no longer parse and has to be
  // read as plain text. An option's "id" appears as "option_id", the argument name answer_card
  // takes.
  return Json{
      {"description", member_or_null(payload, "description")},
      {"input", first_characters(json::dump(member_or_null(payload, "input")), kCardInputLimit)},
      {"kind", "permission"},
      {"options", std::move(options)},
      {"request_id", member_or_null(payload, "requestId")},
      {"title", member_or_null(payload, "title")},
      {"tool", std::move(tool)}};
}

Json questions_card(const Json& payload) {
  Json questions = Json::array();
  for (const Json& question : array_or_empty(payload, "questions")) {
    // Labels alone are kept, since an answer names the chosen option by its label.
    Json labels = Json::array();
    for (const Json& option : array_or_empty(question, "options"))
      labels.push_back(member_or_null(option, "label"));
    questions.push_back(Json{{"multi_select", member_or_null(question, "multiSelect")},
                             {"options", std::move(labels)},
                             {"question", member_or_null(question, "question")}});
  }
  return Json{{"kind", "questions"},
              {"questions", std::move(questions)},
              {"request_id", member_or_null(payload, "requestId")}};
}

}  // namespace

// Replaces any earlier source; an empty function uninstalls it, after which snapshots are empty.
void set_open_asks_source(OpenAsksSource source) {
  std::lock_guard lock(source_mutex());
  installed_source() = std::move(source);
}

std::vector<Json> live_asks_snapshot() {
  OpenAsksSource source;
  {
    // Copied under the lock and called after its release, so a slow source does not hold up a new
    // installation, and one that itself installs a source does not deadlock.
    std::lock_guard lock(source_mutex());
    source = installed_source();
  }
  return source ? source() : std::vector<Json>{};
}

// Permission is the default: a missing or unknown type also gives a permission card, with null in
// the fields the payload lacks.
Json ask_card(const Json& ask) {
  Json payload = member_or_null(ask, "payload");
  Json type = member_or_null(payload, "type");
  return type == "questions_asked" ? questions_card(payload) : permission_card(payload);
}

// Keeps the order of the asks; a session with none gets an empty array, not null.
Json session_cards(const std::vector<Json>& asks, std::string_view session_id) {
  Json cards = Json::array();
  for (const Json& ask : asks) {
    const std::string* id = ask_session(ask);
    if (id && *id == session_id) cards.push_back(ask_card(ask));
  }
  return cards;
}

// Applies the test of session_cards but stops at the first match and builds no card.
bool has_open_card(const std::vector<Json>& asks, std::string_view session_id) {
  return std::ranges::any_of(asks, [&](const Json& ask) {
    const std::string* id = ask_session(ask);
    return id && *id == session_id;
  });
}

namespace {

// The ids of the asks' sessions, each once, in ascending byte order.
std::vector<std::string> asking_sessions(const std::vector<Json>& asks) {
  std::vector<std::string> ids;
  for (const Json& ask : asks)
    if (const std::string* id = ask_session(ask)) ids.push_back(*id);
  // std::unique drops only equal neighbours, so the sort has to come first: b, a, b becomes a, b,
  // b and then a, b.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

// Climbs from the asking session through its parents to the first one in a bot's folder, so the
// nearest bot gets the cards. A task in its own worktree, started from a bot's chat, fails at its
// own folder and matches at its parent's. Without an index entry for the session, or without a
// match, the result is empty.
std::vector<std::pair<std::string, Json>> session_bot_cards(
    const std::vector<Json>& asks, const std::string& session_id,
    std::span<const records::SessionIndexItem> sessions, std::span<const bots::Bot> bots) {
  std::vector<std::pair<std::string, Json>> out;
  if (bots.empty()) return out;
  auto own = std::ranges::find(sessions, session_id, &records::SessionIndexItem::session_id);
  if (own == sessions.end()) return out;
  auto bot_of_folder = [&](const std::string& cwd) -> const bots::Bot* {
    for (const auto& bot : bots)
      if (bots::same_path(bot.path, cwd)) return &bot;
    return nullptr;
  };
  const bots::Bot* bot = nullptr;
  const records::SessionIndexItem* at = &*own;
  // The count ends the climb even if the parent links form a loop. The asking session itself is
  // the first of the kAncestryLimit looked at.
  for (size_t seen = 0; at && seen < store::kAncestryLimit; ++seen) {
    if ((bot = bot_of_folder(at->cwd))) break;
    at = store::find_parent_session(sessions, *at);
  }
  if (!bot) return out;
  for (Json card : session_cards(asks, session_id)) {
    // Names the session that asked, not the ancestor that led to the bot: answer_card must be
    // given the session that is blocked.
    card["session_id"] = session_id;
    card["session_title"] = own->title;
    out.emplace_back(bot->id, std::move(card));
  }
  return out;
}

// Cards come grouped by session in ascending id order, and in the order of the asks within one
// session.
std::vector<std::pair<std::string, Json>> bot_cards_over(
    const std::vector<Json>& asks, std::span<const records::SessionIndexItem> sessions,
    std::span<const bots::Bot> bots) {
  std::vector<std::pair<std::string, Json>> out;
  for (const std::string& id : asking_sessions(asks)) {
    auto cards = session_bot_cards(asks, id, sessions, bots);
    std::ranges::move(cards, std::back_inserter(out));
  }
  return out;
}

asio::awaitable<std::vector<std::pair<std::string, Json>>> all_bot_cards() {
  // Taken once, before any file is read, so all cards stem from the same moment even if the files
  // change between the reads below.
  std::vector<Json> asks = live_asks_snapshot();
  std::vector<std::pair<std::string, Json>> out;
  // Read again for each session: a read that fails skips only its cards.
  for (const std::string& id : asking_sessions(asks)) {
    auto sessions = co_await store::load_index();
    if (!sessions) continue;
    auto bot_list = co_await bots::read_bots_file();
    if (!bot_list) continue;
    auto cards = session_bot_cards(asks, id, **sessions, *bot_list);
    std::ranges::move(cards, std::back_inserter(out));
  }
  co_return out;
}

// Builds the cards of all bots and keeps this one's. Unreadable files lead to an empty array, so
// no cards can also mean that nothing could be read.
asio::awaitable<Json> bot_open_cards(const bots::Bot& bot) {
  Json cards = Json::array();
  auto all = co_await all_bot_cards();
  for (auto& [bot_id, card] : all)
    if (bot_id == bot.id) cards.push_back(std::move(card));
  co_return cards;
}

}  // namespace nolm::mcp::tools
