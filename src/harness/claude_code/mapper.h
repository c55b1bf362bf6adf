#pragma once
// Claude Code's lines turned into the common agent events: one event, or
// nothing, or an error per line. The state kept between lines belongs to the
// one task that reads the agent's output; only the event counter and the
// pending-permission table are shared.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "harness/claude_code/permissions.h"
#include "harness/claude_code/records.h"
#include "records/agent_event.h"

namespace nolm::claude_code {

struct ClaudeMapState {
  ClaudeMapState(std::shared_ptr<std::atomic<uint64_t>> seq,
                 std::shared_ptr<PendingPermissions> pending_permissions);

  std::optional<uint64_t> context_used;
  std::optional<std::string> open_message_id;
  std::optional<std::string> model;
  std::optional<std::string> agent_session_id;
  std::map<std::string, uint32_t> block_counters;
  std::shared_ptr<std::atomic<uint64_t>> seq;
  std::map<std::string, uint64_t> subagent_seq;
  std::shared_ptr<PendingPermissions> pending_permissions;
  // Claude Code's cost and per-model figures add up over the process's
  // life, and a process resumed on a conversation starts from that
  // conversation's last totals; these are the totals at the last turn end,
  // to take each turn's share from.
  struct RunningTotals {
    double cost = 0;
    std::map<std::string, records::ModelUsage> per_model;
  };
  std::optional<RunningTotals> totals;
};

// Nothing when the line maps to no event; the error goes to the
// parse-failure log with stage "map".
Result<std::optional<records::AgentEvent>> map_claude_event(ClaudeMapState& state,
                                                            ClaudeCodeEvent event);

// The envelope of every event: a fresh id and time (or `ts` when given), the
// numbering rule (subagent events count per subagent from 0, except
// subagent_started), and the state's agent session id.
records::AgentEvent make_claude_event(ClaudeMapState& state, std::string session_id,
                                      std::optional<records::Subagent> subagent,
                                      std::optional<std::string> ts,
                                      records::AgentEventPayload payload);

records::ToolType classify_claude_tool(std::string_view name);
std::string tool_result_text(const ToolResultContent& content);
void strip_image_data(nlohmann::json& value);

// The usage record of a finished turn.
records::Usage claude_usage(const ClaudeMapState& state, const Usage& usage, double total_cost_usd,
                            const nlohmann::json& model_usage);
records::ModelUsage model_usage_entry(const std::string& model, const nlohmann::json& value);
// Turns the running totals in `usage` (its cost, each model's counts and
// cost) into this turn's share. The totals to subtract are this process's at
// its last turn end; on a process's first turn, those the conversation
// (Claude Code's `session_id`) last had in an earlier process, since a
// resumed Claude Code carries them on; else none. A total that fell is
// taken whole.
void take_turn_share(ClaudeMapState& state, const std::string& conversation, records::Usage& usage);

}  // namespace nolm::claude_code
