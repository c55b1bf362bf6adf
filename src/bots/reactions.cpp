#include "bots/reactions.h"

#include "base/unicode.h"
#include "bots/bot_list.h"
#include "store/session_log_reader.h"

namespace nolm::bots {

namespace {

struct Row {
  std::string_view emoji;  // canonical form
  std::string_view name;
};
constexpr Row kReactions[] = {
    {"\U0001F440", "seen"},  {"\u2705", "done"},        {"\U0001F389", "celebrate"},
    {"\U0001F44D", "like"},  {"\U0001F44E", "dislike"}, {"\u2764\uFE0F", "love"},
    {"\U0001F602", "laugh"}, {"\U0001F622", "sad"},
};
constexpr std::string_view kVariationSelector = "\uFE0F";

std::string_view without_selectors(std::string_view s) {
  while (s.ends_with(kVariationSelector)) s.remove_suffix(kVariationSelector.size());
  return s;
}

bool same_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<std::string> canonical_reaction(std::string_view given) {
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

namespace {

// The newest message the user typed: not one the program sent on its own
// and not one another session or bot sent.
Result<std::optional<std::string>> newest_user_message(
    const std::vector<records::AgentEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const auto* message = std::get_if<records::UserMessage>(&it->payload);
    if (message && !message->kickoff && !message->from) return it->id;
  }
  return std::optional<std::string>();
}

}  // namespace

boost::asio::awaitable<Result<records::Reaction>> react_to_last_message(std::string session_id,
                                                                        std::string folder,
                                                                        std::string emoji) {
  if (!co_await bot_for_path(folder))
    co_return std::unexpected(std::string("only a bot's chat takes reactions"));
  auto canonical = canonical_reaction(emoji);
  if (!canonical) co_return std::unexpected(canonical.error());
  auto events = co_await store::read_session_events(session_id);
  if (!events) co_return std::unexpected(events.error());
  auto message = newest_user_message(*events);
  if (!message) co_return std::unexpected(message.error());
  if (!*message)
    co_return std::unexpected(std::string("the user has sent no message in this chat to react to"));
  co_return records::Reaction{
      .message_id = std::move(**message), .emoji = std::move(*canonical), .by_user = false};
}

}  // namespace nolm::bots
