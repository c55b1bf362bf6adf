/*
 * Maps reactions between emoji and names, words the user's reaction as a prompt, and works out the
 * bot's own reaction. Both ways rest on one table: parse_reaction brings input to the table's
 * emoji, and reaction_name expects that form. react_from_agent checks the folder and the emoji
 * before it walks the session log backwards with find_event_back, and returns the reaction for the
 * caller to record.
 */
#include "bots/reactions.h"

#include "base/unicode.h"
#include "base/utf8.h"
#include "bots/bot_list.h"
#include "store/session_log_reader.h"

namespace nolm::bots {

namespace {

struct Row {
  std::string_view emoji;  // canonical form
  std::string_view name;
};
// The order is also the order of the choices in parse_reaction's refusal.
constexpr Row kReactions[] = {
    {"\U0001F440", "seen"},  {"\u2705", "done"},        {"\U0001F389", "celebrate"},
    {"\U0001F44D", "like"},  {"\U0001F44E", "dislike"}, {"\u2764\uFE0F", "love"},
    {"\U0001F602", "laugh"}, {"\U0001F622", "sad"},
};
constexpr std::string_view kVariationSelector = "\uFE0F";
constexpr uint32_t kTurnsPerRead = 8;
constexpr size_t kQuoteChars = 280;

// Applied to both sides of a comparison, so a heart sent with or without U+FE0F matches its row. A
// loop, since several may trail.
std::string_view without_selectors(std::string_view s) {
  while (s.ends_with(kVariationSelector)) s.remove_suffix(kVariationSelector.size());
  return s;
}

// Folds only `a`, so `b` must be lower case already, as the table's names are.
bool same_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// White space runs made single blanks, cut to 280 characters with "…".
std::string one_line_quote(std::string_view text) {
  std::string joined;
  for (auto word : split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  size_t at = 0;
  for (size_t count = 0; at < joined.size(); ++count) {
    // Tested before the step, so a text of exactly 280 characters comes back whole and one of 281
    // is cut. `at` moves by whole UTF-8 steps, so no character is split.
    if (count == kQuoteChars) return joined.substr(0, at) + "…";
    at += utf8_step(joined, at).length;
  }
  return joined;
}

// Serves as the filter for find_event_back.
bool own_user_message(const records::AgentEvent& event) {
  const auto* message = std::get_if<records::UserMessage>(&event.payload);
  return message && !message->kickoff && !message->from && !event.subagent;
}

}  // namespace

Result<std::string> parse_reaction(std::string_view given) {
  const std::string_view bare = without_selectors(trim_white_space(given));
  for (const auto& row : kReactions) {
    if (bare == without_selectors(row.emoji) || same_ascii_nocase(bare, row.name))
      return std::string(row.emoji);
  }
  std::string rows;
  for (const auto& row : kReactions) {
    if (!rows.empty()) rows += ", ";
    rows += std::string(row.emoji) + " (" + std::string(row.name) + ")";
  }
  return std::unexpected("no reaction \"" + std::string(given) + "\": pick one of " + rows);
}

std::string_view reaction_name(std::string_view emoji) {
  // An exact match: a heart without its U+FE0F finds no name, so pass what parse_reaction
  // returned.
  for (const auto& row : kReactions) {
    if (row.emoji == emoji) return row.name;
  }
  return {};
}

std::string reaction_prompt(std::string_view emoji, std::string_view message, bool auto_merge) {
  // The quote has to stay on one line, as the "> " mark stands only before its first.
  std::string out = "The user reacted " + std::string(emoji) + " (" +
                    std::string(reaction_name(emoji)) + ") to your message:\n\n> " +
                    one_line_quote(message) +
                    "\n\nA reaction, not a typed message. Answer it the way you would a short "
                    "message: briefly, and only with what it calls for.";
  if (auto_merge) {
    out +=
        "\n\nAuto merge is on: if that message is about a task's finished work, this is the "
        "user's approval to land it. Merge it yourself as your Auto merge instructions say.";
  }
  return out;
}

boost::asio::awaitable<Result<std::optional<records::AgentEvent>>> find_event_back(
    std::string session_id, std::function<bool(const records::AgentEvent&)> wanted) {
  // Empty for the first read, which starts at the log's end; then each page says where the older
  // one ends.
  std::optional<uint64_t> before;
  while (true) {
    auto page_or = co_await store::read_recent_turns(session_id, before, kTurnsPerRead);
    auto page = CO_TRY(std::move(page_or));
    // Walked from the back so that the newest match wins. Moving the event out is fine because the
    // page is dropped on return.
    for (auto it = page.events.rbegin(); it != page.events.rend(); ++it) {
      if (wanted(*it)) co_return std::optional<records::AgentEvent>(std::move(*it));
    }
    if (!page.older_before) co_return std::optional<records::AgentEvent>();
    before = page.older_before;
  }
}

boost::asio::awaitable<Result<records::Reaction>> react_from_agent(std::string session_id,
                                                                   std::string folder,
                                                                   std::string emoji) {
  if (!co_await bot_for_path(folder))
    co_return std::unexpected(std::string("only a bot's chat takes reactions"));
  auto canonical = CO_TRY(parse_reaction(emoji));
  auto message_or = co_await find_event_back(session_id, own_user_message);
  auto message = CO_TRY(std::move(message_or));
  // A log read to its start without a match is no error to find_event_back, so it becomes a
  // refusal here.
  if (!message)
    co_return std::unexpected(std::string("the user has sent no message in this chat to react to"));
  co_return records::Reaction{
      .message_id = std::move(message->id), .emoji = std::move(canonical), .by_user = false};
}

}  // namespace nolm::bots
