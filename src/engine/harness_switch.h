#pragma once
// Moving a session to another agent program: the old agent stops, the log
// records the switch, and the index entry names the new harness so that
// the next message starts it with a hand-over note. The session keeps its
// task, folder, worktree and history.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/approval_policy.h"
#include "records/effort.h"
#include "records/harness_kind.h"
#include "records/session_index_item.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

// The entry unchanged when the session already runs on `target`.
asio::awaitable<Result<records::SessionIndexItem>> switch_harness(
    std::string session_id, records::HarnessKind target, std::string model,
    std::optional<records::Effort> effort, records::ApprovalPolicy permission_mode, bool fast,
    events::EventSink& sink);

// Whether `harness` worked in the session (turns, messages, answers or tool
// calls stamped with it) since the session's last switch of agents.
asio::awaitable<Result<bool>> harness_has_conversation(std::string session_id,
                                                       records::HarnessKind harness);

}  // namespace nolm::engine
