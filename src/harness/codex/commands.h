#pragma once
// Codex's skills: the enabled skills of a folder as slash commands, and a
// message "/<skill> more words" sent as the skill item, then the words.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "harness/claude_code/commands.h"
#include "harness/codex/records.h"
#include "harness/codex/rpc.h"
#include "harness/timed_cache.h"

namespace nolm::codex {

using claude_code::SlashCommand;

// The enabled skills Codex reports for the folder; cached per folder for
// the life of the process.
asio::awaitable<Result<std::vector<Skill>>> codex_skills(std::string folder);
harness::TimedCache<std::vector<Skill>>& codex_skills_cache();
// Never fails: no Codex entries when the skills cannot be listed.
asio::awaitable<std::vector<SlashCommand>> codex_commands(std::string folder);

// The skill item for a message that starts with "/" and an enabled skill's
// name; none otherwise (without a word nothing is asked).
asio::awaitable<FaultResult<std::optional<nlohmann::json>>> find_codex_skill(RpcClient client,
                                                                             std::string text);
// The words of a slash message after its command word, trimmed.
std::string skill_arguments(std::string_view text);
// The turn's input: the skill item and its words, or the whole text; then
// one "localImage" per attached image path.
nlohmann::json codex_input_items(const std::optional<nlohmann::json>& skill,
                                 const std::string& text,
                                 const std::vector<std::string>& image_paths);

}  // namespace nolm::codex
