#include "bots/bot_roster.h"

#include "base/unicode.h"

namespace nolm::bots {

namespace {

constexpr size_t kRoleChars = 160;

// Byte length of the first `count` characters of UTF-8 text.
size_t prefix_bytes(std::string_view text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == count) return i;
    ++chars;
  }
  return text.size();
}

}  // namespace

std::optional<std::string> role_line(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto start = line.find_first_not_of("#*-> \t");
    if (start == std::string_view::npos) continue;
    line = trim_white_space(line.substr(start));
    if (line.empty()) continue;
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
