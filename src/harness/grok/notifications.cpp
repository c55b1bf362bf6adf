/*
 * Sorts grok's notifications by method into read, ignored, unknown or unreadable, and keeps the
 * slash commands grok announces for each working directory. The two halves share no state. For the
 * commands, store_grok_commands fills a process-wide table that grok_commands reads, so a
 * directory gives an error until a non-empty list has been stored for it.
 */
#include "harness/grok/notifications.h"

#include <array>
#include <map>
#include <mutex>

namespace nolm::grok {

namespace {

// Matched as beginnings, not whole names: "_x.ai/mcp/" covers each method below it, and a longer
// name starting with "_x.ai/queue/changed" is ignored too.
constexpr std::array<std::string_view, 13> kIgnoredPrefixes = {"_x.ai/session/setup",
                                                               "_x.ai/session/prompt_complete",
                                                               "_x.ai/session/update",
                                                               "_x.ai/sessions/changed",
                                                               "_x.ai/queue/changed",
                                                               "_x.ai/models/update",
                                                               "_x.ai/task_completed",
                                                               "_x.ai/settings/update",
                                                               "_x.ai/announcements/update",
                                                               "_x.ai/task_backgrounded",
                                                               "_x.ai/session/interjection",
                                                               "_x.ai/mcp/",
                                                               "_x.ai/mcp_"};

}  // namespace

NotificationVerdict classify_grok_notification(std::string_view method,
                                               const nlohmann::json& params) {
  // Compared in full and ahead of the prefixes, so a prefix added later can't swallow these two.
  // Params are read for these methods alone.
  if (method == "session/update" || method == "_x.ai/session_notification") {
    auto note = json::from_json<UpdateNotification>(params);
    if (!note) return verdict::Unreadable{note.error().to_string()};
    return std::move(*note);
  }
  for (auto prefix : kIgnoredPrefixes) {
    if (method.starts_with(prefix)) return verdict::Ignored{};
  }
  return verdict::Unknown{};
}

void store_grok_commands(const std::string& cwd, const std::vector<AvailableCommand>& commands) {
  std::vector<SlashCommand> rows;
  rows.reserve(commands.size());
  for (const auto& command : commands) {
    SlashCommand row;
    row.name = command.name;
    row.description = claude_code::first_sentence(command.description);
    // Both the input and its hint are optional; without either, the row's hint keeps its default.
    if (command.input && command.input->hint) row.argument_hint = *command.input->hint;
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return;
  grok_commands_cache().cache_models(cwd, std::move(rows));
}

Result<std::vector<SlashCommand>> grok_commands(const std::string& cwd) {
  auto found = grok_commands_cache().cached_models(cwd);
  if (!found)
    return std::unexpected(
        std::string("grok has not published its commands for this directory yet"));
  return std::move(*found);
}

void forget_grok_commands_for_tests() { grok_commands_cache().clear(); }

harness::TimedCache<std::vector<SlashCommand>>& grok_commands_cache() {
  // Created on first use and never destroyed, so code still running while the process shuts down
  // can reach it.
  static auto* cache = new harness::TimedCache<std::vector<SlashCommand>>(
      harness::TimedCache<std::vector<SlashCommand>>::kUnlimited);
  return *cache;
}

}  // namespace nolm::grok
