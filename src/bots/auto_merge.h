#pragma once
// Whether a bot's agent may merge its pull requests. The permission lives
// in the bot's Claude Code settings (".claude/settings.local.json"), as an
// allow rule for `gh pr merge` and a deny rule for its admin override, so
// the agent itself sees and obeys it.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "bots/bot_list.h"
#include "records/harness_kind.h"

namespace nolm::bots {

inline constexpr std::string_view kMergeAllowRule = "Bash(gh pr merge:*)";
inline constexpr std::string_view kMergeDenyRule = "Bash(gh pr merge *--admin*)";

// The settings object; an empty one for a missing or blank file. Fails with
// "reading {}", "{} is not valid JSON" or "{} is not a JSON object".
Result<nlohmann::json> read_bot_claude_settings(const fs::path& folder);
// "permissions" → "allow" holds the allow rule exactly.
bool allows_pr_merge(const nlohmann::json& settings);
// False also when the file cannot be read.
asio::awaitable<bool> auto_merge_allowed(std::string folder);

// The harness of the bot's newest chat, else of its newest session; none
// when it has no session.
asio::awaitable<std::optional<records::HarnessKind>> bot_agent_harness(Bot bot);
// What the list carries as autoMerge: none for a bot on another harness
// than Claude Code (or an unknown one), else auto_merge_allowed.
asio::awaitable<std::optional<bool>> bot_auto_merge_state(Bot bot);

// The settings with every copy of both rules removed and, when `on`, each
// appended once. Fails when "permissions" is no object or a list is none.
Result<nlohmann::json> with_merge_rules(nlohmann::json settings, bool on);
// Turns the permission of the bot the reference names on or off; answers
// that bot. Turning it on is refused for a bot whose agent is not Claude
// Code.
asio::awaitable<Result<Bot>> set_bot_auto_merge(std::string reference, bool on);

}  // namespace nolm::bots
