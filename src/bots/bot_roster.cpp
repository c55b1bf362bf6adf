/*
 * Builds the text that introduces the other bots to a bot's agent: bot_roster walks the list,
 * bot_role reads each bot's AGENTS.md in turn, and role_line picks the one line to show.
 */
#include "bots/bot_roster.h"

#include "base/unicode.h"
#include "bots/text_lines.h"

namespace nolm::bots {

namespace {

constexpr size_t kRoleChars = 160;

}  // namespace

// A line made of marks alone is passed over, so "---" followed by "## Release helper" gives
// "Release helper".
std::optional<std::string> role_line(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = take_line(text);
    auto start = line.find_first_not_of("#*-> \t");
    if (start == std::string_view::npos) continue;
    line = trim_white_space(line.substr(start));
    if (line.empty()) continue;
    // The limit counts characters but substr needs bytes; when the two lengths agree, the whole
    // line fits and gets no "…".
    size_t cut = prefix_bytes(line, kRoleChars);
    if (cut == line.size()) return std::string(line);
    return std::string(line.substr(0, cut)) + "…";
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> bot_role(Bot bot) {
  auto text = co_await read_text_or_empty(fs::path(bot.path) / "AGENTS.md");
  co_return role_line(text);
}

asio::awaitable<std::string> bot_roster(std::vector<Bot> bots, Bot bot) {
  std::string lines;
  for (const auto& other : bots) {
    if (other.id == bot.id) continue;
    auto role = co_await bot_role(other);
    if (!lines.empty()) lines += "\n";
    lines += "- \"" + other.name + "\": " + role.value_or("no role written yet");
  }
  if (lines.empty()) co_return "There are no other bots yet.";
  co_return "The other bots, each with its role:\n\n" + lines;
}

}  // namespace nolm::bots
