#pragma once
// What the common preparation of a send hands to its roads.

#include <optional>
#include <string>
#include <vector>

#include "engine/agent_start.h"
#include "engine/live_sessions.h"
#include "engine/send_message.h"
#include "engine/turn_start.h"

namespace nolm::engine {

struct PreparedSend {
  HarnessKind harness;
  std::string model;
  std::optional<records::Effort> effort;
  records::ApprovalPolicy permission_mode = records::ApprovalPolicy::Auto;
  bool fast = false;
  std::optional<Model> record;
  std::string text;                       // the message with the picked issues added
  std::vector<records::IssueRef> links;   // kept by the session
  std::vector<records::IssueRef> listed;  // the message's own, as picked
};

// The new-session road.
asio::awaitable<SendAnswer<SendOutcome>> create_session(const SendRequest& request,
                                                        const PreparedSend& prepared);

// The existing-session road when the slot holds no agent; the caller holds
// the slot's lock. `started` is the new agent's turn cell, for the caller to
// see, once the lock is let go, whether the agent lived to answer.
asio::awaitable<SendAnswer<SendOutcome>> start_agent_for_message(
    const SendRequest& request, const PreparedSend& prepared,
    const std::optional<records::SessionIndexItem>& entry, const std::string& folder,
    std::vector<records::IssueRef> issues, SlotState& slot, TurnCell& started);

// The message as the turn start takes it.
TurnMessage turn_message(const SendRequest& request, const PreparedSend& prepared,
                         std::optional<std::string> baseline);

// The snapshot a turn is compared with; none when it cannot be taken.
asio::awaitable<std::optional<std::string>> turn_baseline(std::string folder);

}  // namespace nolm::engine
