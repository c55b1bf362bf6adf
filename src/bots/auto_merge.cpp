/*
 * Reads and edits the two `gh pr merge` rules in a bot's local Claude settings. Both directions
 * start from the same parsed object. The query side reduces it to a yes or no and takes a failed
 * read for no, while the change side passes the error on and stops before it writes, so a file
 * that cannot be parsed keeps its content. File access goes through runtime::spawn_blocking, and
 * the edit of the rules itself works on plain JSON without touching the disk.
 */
#include "bots/auto_merge.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "bots/bot_lookups.h"
#include "bots/bot_sessions.h"
#include "json/writer.h"
#include "runtime/blocking.h"
#include "store/json_file.h"

namespace nolm::bots {

namespace {

fs::path settings_path(const fs::path& folder) {
  return folder / ".claude" / "settings.local.json";
}

}  // namespace

Result<nlohmann::json> read_bot_claude_settings(const fs::path& folder) {
  const fs::path path = settings_path(folder);
  auto text = store::read_bytes_blocking(path);
  if (!text) return std::unexpected(with_cause("reading " + path.string(), text.error().cause));
  // Has to come before the parse: nlohmann::json::parse throws on blank text, which would then be
  // reported as invalid JSON.
  if (!*text || store::is_blank(**text)) return nlohmann::json::object();
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(**text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(with_cause(path.string() + " is not valid JSON", e.what()));
  }
  // `[]` or `3` parses as well, yet indexing it by name, as with_merge_rules does, would throw.
  if (!value.is_object()) return std::unexpected(path.string() + " is not a JSON object");
  return value;
}

bool allows_pr_merge(const nlohmann::json& settings) {
  auto permissions = settings.find("permissions");
  if (permissions == settings.end() || !permissions->is_object()) return false;
  auto allow = permissions->find("allow");
  if (allow == permissions->end() || !allow->is_array()) return false;
  for (const auto& rule : *allow) {
    if (rule.is_string() && rule.get_ref<const std::string&>() == kMergeAllowRule) return true;
  }
  return false;
}

asio::awaitable<bool> auto_merge_allowed(std::string folder) {
  auto job = [&folder] {
    auto settings = read_bot_claude_settings(folder);
    return settings && allows_pr_merge(*settings);
  };
  auto allowed = co_await runtime::spawn_blocking(job);
  co_return allowed&&* allowed;
}

asio::awaitable<std::optional<records::HarnessKind>> bot_agent_harness(Bot bot) {
  auto chat = co_await latest_bot_chat(bot);
  if (chat) co_return chat->harness;
  auto newest = co_await newest_bot_session(std::move(bot));
  if (newest) co_return newest->harness;
  co_return std::nullopt;
}

asio::awaitable<std::optional<bool>> bot_auto_merge_state(Bot bot) {
  auto harness = co_await bot_agent_harness(bot);
  // A bot with no session has no harness and passes this test, so its answer still comes from the
  // settings file.
  if (harness && harness->kind() != records::HarnessKind::Kind::ClaudeCode) {
    co_return std::nullopt;
  }
  co_return co_await auto_merge_allowed(bot.path);
}

Result<nlohmann::json> with_merge_rules(nlohmann::json settings, bool on) {
  // Only a missing key is made; one that stands with null is no object.
  if (!settings.contains("permissions")) settings["permissions"] = nlohmann::json::object();
  auto& permissions = settings["permissions"];
  if (!permissions.is_object()) {
    return std::unexpected("`permissions` in the bot's Claude settings is not an object");
  }
  // With `on`, an allow list of [A, rule, B, rule] becomes [A, B, rule]; without it, [A, B]. Other
  // entries keep their order and need not be strings, and turning off can leave an empty list
  // behind.
  for (auto [key, rule] :
       {std::pair{"allow", kMergeAllowRule}, std::pair{"deny", kMergeDenyRule}}) {
    if (!permissions.contains(key)) permissions[key] = nlohmann::json::array();
    auto& list = permissions[key];
    if (!list.is_array()) {
      return std::unexpected("`permissions." + std::string(key) +
                             "` in the bot's Claude settings is not a list");
    }
    nlohmann::json kept = nlohmann::json::array();
    for (auto& item : list) {
      if (item.is_string() && item.get_ref<const std::string&>() == rule) continue;
      kept.push_back(std::move(item));
    }
    if (on) kept.push_back(std::string(rule));
    list = std::move(kept);
  }
  return settings;
}

asio::awaitable<Result<Bot>> set_bot_auto_merge(std::string reference, bool on) {
  auto bot_or = co_await find_bot(std::move(reference));
  auto bot = CO_TRY(std::move(bot_or));
  // Turning off skips the harness test, so the rules can also be removed from a bot on another
  // agent.
  if (on) {
    auto harness = co_await bot_agent_harness(bot);
    if (harness && harness->kind() != records::HarnessKind::Kind::ClaudeCode) {
      co_return std::unexpected(bot.name + "'s agent has no way to allow merging on its own");
    }
  }
  auto job = [&]() -> Result<> {
    const fs::path folder = bot.path;
    auto settings = read_bot_claude_settings(folder);
    if (!settings) return std::unexpected(settings.error());
    auto changed = with_merge_rules(std::move(*settings), on);
    if (!changed) return std::unexpected(changed.error());
    std::error_code ec;
    fs::create_directories(folder / ".claude", ec);
    if (ec) return std::unexpected(store::with_create_context(folder / ".claude", ec.message()));
    auto written =
        store::write_atomic_blocking(settings_path(folder), json::dump(*changed, true) + "\n");
    if (!written) return std::unexpected(written.error());
    return {};
  };
  auto done_or = co_await runtime::spawn_blocking(job);
  // Two results are nested here: the inner CO_TRY leaves when the blocking run itself failed, the
  // outer one when the job returned an error.
  CO_TRY_VOID(CO_TRY(std::move(done_or)));
  co_return std::move(bot);
}

}  // namespace nolm::bots
