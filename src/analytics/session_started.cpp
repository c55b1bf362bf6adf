/*
 * Builds the JSON properties of a "session_started" event from a session's index item, and records
 * that event for a session on another machine. The recording function wraps the machine's system
 * name in a RemoteMachine, even when no name was told, so the builder takes its remote branch.
 */
#include "analytics/session_started.h"

#include <nlohmann/json.hpp>

#include "analytics/feature_usage.h"

namespace nolm::analytics {

nlohmann::json track_session_started(const records::SessionIndexItem& item, bool bot, bool by_bot,
                                     const std::optional<RemoteMachine>& remote) {
  nlohmann::json properties = {
      {"harness", std::string(item.harness.id())},
      {"model", item.model},
      {"effort", item.effort ? json::to_json(*item.effort) : nlohmann::json(nullptr)},
      {"permission_mode", json::to_json(item.permission_mode)},
      {"fast", item.fast},
      {"worktree", item.worktree_name.has_value()},
      {"spawned", item.parent_session_id.has_value()},
      {"bot", bot},
      {"by_bot", by_bot},
      {"routine", item.routine_run.has_value()},
      {"location", remote ? "remote" : "local"},
  };
  if (remote) {
    const std::optional<std::string>& os = remote->os;
    // A machine that tells "freebsd" is recorded as "other", so its own free text never reaches
    // the event.
    properties["remote_os"] = !os ? "unknown" : (*os == "macos" || *os == "linux") ? *os : "other";
  }
  return properties;
}

void track_session_started_remote(const records::SessionIndexItem& item,
                                  std::optional<std::string> os, bool bot) noexcept {
  // Building the strings and the JSON can throw; past this noexcept function an exception would
  // end the process.
  try {
    track_event("session_started",
                track_session_started(item, bot, false, RemoteMachine{std::move(os)}));
  } catch (...) {
    // Usage is best effort.
  }
}

}  // namespace nolm::analytics
