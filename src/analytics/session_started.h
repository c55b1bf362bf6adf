#pragma once
// The properties of "session_started": what the new session runs and where.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "records/session_index_item.h"

namespace nolm::analytics {

// A session on another machine, with that machine's system when it told one.
struct RemoteMachine {
  std::optional<std::string> os;
};

// harness, model, effort (null when none), permission_mode, fast, worktree,
// spawned, bot, by_bot, routine, location ("local" or "remote") and, for a
// remote session, remote_os: "macos" or "linux" as told, "other" for any
// other name, "unknown" when none was told.
nlohmann::json track_session_started(const records::SessionIndexItem& item, bool bot, bool by_bot,
                                     const std::optional<RemoteMachine>& remote);

// Records "session_started" for a session started on another machine, with
// that machine's system; `bot` when the session works in one of its bots'
// folders. A session over there is never counted as a bot's task here.
void track_session_started_remote(const records::SessionIndexItem& item,
                                  std::optional<std::string> os, bool bot) noexcept;

}  // namespace nolm::analytics
