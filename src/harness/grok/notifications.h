#pragma once
// grok's notifications by method: its two session-update methods are read
// into an UpdateNotification; the "_x.ai/" families it is known to send and
// the harness has no use for are ignored; any other method is unknown. And
// the slash commands grok publishes, remembered per working directory.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "harness/claude_code/commands.h"  // SlashCommand
#include "harness/grok/records.h"
#include "harness/timed_cache.h"

namespace nolm::grok {

using claude_code::SlashCommand;

namespace verdict {
struct Ignored {};
struct Unknown {};
struct Unreadable {
  std::string error;
};
}  // namespace verdict
using NotificationVerdict =
    std::variant<UpdateNotification, verdict::Ignored, verdict::Unknown, verdict::Unreadable>;

NotificationVerdict classify_grok_notification(std::string_view method,
                                               const nlohmann::json& params);

// The commands as slash commands; a non-empty list replaces the folder's
// entry in the process-wide table, an empty one leaves it.
void store_grok_commands(const std::string& cwd, const std::vector<AvailableCommand>& commands);
// "grok has not published its commands for this directory yet" when the
// folder has no entry.
Result<std::vector<SlashCommand>> grok_commands(const std::string& cwd);
// Empties the table (tests only).
void forget_grok_commands_for_tests();
harness::TimedCache<std::vector<SlashCommand>>& grok_commands_cache();

}  // namespace nolm::grok
