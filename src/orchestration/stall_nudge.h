#pragma once
// Nudging the overseer of a stalled task: one message, sent once per stall,
// to the task's nearest live ancestor (a bot's chat or a parent task), or
// queued for its parent on another machine, saying how long the task has
// sat and what it last said.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/session_index_item.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kNudgeMachineLimit{15};

// "{id}:{modified}:fix:{problem}", "…:ready:{number}" or "…:waiting"; a
// problem wins over a ready number.
std::string nudge_key(const records::SessionIndexItem& task,
                      const std::optional<std::string>& problem, std::optional<uint32_t> ready);

struct NoNudge {};
struct RemoteParent {};
// Nobody, the parent on another machine, or the overseer's session id.
using NudgeTarget = std::variant<NoNudge, RemoteParent, std::string>;
NudgeTarget nudge_target(const records::SessionIndexItem& task,
                         const std::optional<records::SessionIndexItem>& overseer,
                         bool owes_remote_parent);

// True when the stall is taken care of (nudged now or before, under way in
// another call, or settled by triage); false when no nudge is due. A task
// on another machine is nudged there through "nudge_bot".
asio::awaitable<Result<bool>> nudge_stalled_task(std::string session_id,
                                                 std::optional<std::string> problem,
                                                 std::optional<uint32_t> ready,
                                                 std::optional<std::string> judged,
                                                 events::EventSink& sink);

}  // namespace nolm::orchestration
