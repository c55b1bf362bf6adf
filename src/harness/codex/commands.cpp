/*
 * Asks Codex for its enabled skills and uses them in two ways: listed as slash commands, and
 * matched against a message that begins with one. The listing goes through a cache keyed by
 * folder, while the matching asks the given client anew for each slash message with a word in it.
 * A skill item found that way is the input for codex_input_items, which puts it ahead of the
 * message's remaining words and the image paths.
 */
#include "harness/codex/commands.h"

#include "base/log.h"
#include "base/unicode.h"
#include "harness/codex/probe.h"

namespace nolm::codex {

namespace {

// Decodes one code point at `i` (a bad byte stands for itself).
char32_t next_code_point(std::string_view text, size_t& i) {
  // The caller must keep `i` below text.size(). `i` then moves on by at least one byte, so the
  // loops over it end.
  auto byte = static_cast<unsigned char>(text[i]);
  size_t length = byte < 0x80           ? 1
                  : (byte >> 5) == 0x6  ? 2
                  : (byte >> 4) == 0xE  ? 3
                  : (byte >> 3) == 0x1E ? 4
                                        : 1;
  // A sequence cut off by the end of the text counts as a single byte, which keeps the reads below
  // in bounds.
  if (i + length > text.size()) length = 1;
  // The mask keeps the lead byte's payload bits. For C2 A0 the length is 2 and the mask 0x1F,
  // leaving 2; (2 << 6) | 0x20 gives U+00A0.
  char32_t c = length == 1 ? byte : byte & (0xFF >> (length + 1));
  for (size_t k = 1; k < length; ++k)
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += length;
  return c;
}

// The first run of characters that are not white space, leading white
// space skipped.
std::string_view first_word(std::string_view text) {
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < text.size()) {
    size_t at = i;
    char32_t c = next_code_point(text, i);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) return text.substr(start, at - start);
      continue;
    }
    if (start == std::string_view::npos) start = at;
  }
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

}  // namespace

harness::TimedCache<std::vector<Skill>>& codex_skills_cache() {
  // Allocated on first use and never deleted, so it stays usable while other statics are destroyed
  // at exit.
  static auto* cache = new harness::TimedCache<std::vector<Skill>>(
      harness::TimedCache<std::vector<Skill>>::kUnlimited);
  return *cache;
}

asio::awaitable<Result<std::vector<Skill>>> codex_skills(std::string folder) {
  if (auto hit = codex_skills_cache().cached_models(folder)) co_return std::move(*hit);
  auto answer_or = co_await ask_codex(nlohmann::json::object(), "skills/list", folder);
  // An error leaves here, before the cache is filled, so the next call for the folder asks again.
  auto answer = CO_TRY(std::move(answer_or));
  auto skills = codex_enabled_skills(answer);
  codex_skills_cache().cache_models(std::move(folder), skills);
  co_return skills;
}

asio::awaitable<std::vector<SlashCommand>> codex_commands(std::string folder) {
  auto skills = co_await codex_skills(std::move(folder));
  std::vector<SlashCommand> commands;
  if (!skills) {
    log_line("[codex commands] " + log_safe(skills.error()));
    co_return commands;
  }
  for (const auto& skill : *skills) {
    SlashCommand command;
    command.name = skill.name;
    command.description = claude_code::first_sentence(skill.description);
    commands.push_back(std::move(command));
  }
  co_return commands;
}

asio::awaitable<FaultResult<std::optional<nlohmann::json>>> find_codex_skill(RpcClient client,
                                                                             std::string text) {
  if (!text.starts_with('/')) co_return std::nullopt;
  std::string word(first_word(std::string_view(text).substr(1)));
  if (word.empty()) co_return std::nullopt;
  auto answer = co_await client.request("skills/list", nlohmann::json::object(), kRequestTimeout);
  if (!answer)
    co_return std::unexpected(
        Fault::caused("couldn't ask codex which skills it has", answer.error().text));
  for (const auto& skill : codex_enabled_skills(*answer)) {
    if (skill.name == word) {
      co_return nlohmann::json{{"type", "skill"}, {"name", skill.name}, {"path", skill.path}};
    }
  }
  co_return std::nullopt;
}

std::string skill_arguments(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == '/') ++i;
  while (i < text.size()) {
    size_t at = i;
    if (is_white_space(next_code_point(text, i))) {
      // Steps back to the white space itself; the trim below removes it. "/review  the diff "
      // gives "the diff".
      i = at;
      break;
    }
  }
  if (i >= text.size()) return "";
  return std::string(trim_white_space(text.substr(i)));
}

nlohmann::json codex_input_items(const std::optional<nlohmann::json>& skill,
                                 const std::string& text,
                                 const std::vector<std::string>& image_paths) {
  auto input = nlohmann::json::array();
  if (skill) {
    input.push_back(*skill);
    auto words = skill_arguments(text);
    // A skill without further words gets no text item, whereas the branch without a skill adds the
    // text even when it is empty.
    if (!words.empty()) input.push_back({{"type", "text"}, {"text", std::move(words)}});
  } else {
    input.push_back({{"type", "text"}, {"text", text}});
  }
  for (const auto& path : image_paths) input.push_back({{"type", "localImage"}, {"path", path}});
  return input;
}

}  // namespace nolm::codex
