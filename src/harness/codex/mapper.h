#pragma once
// Codex's notifications as agent events: turns, streamed text blocks,
// token usage, errors, plans and a tool card for every tool-like thread
// item, attributed to sub-agents by their Codex thread. One mapper per Codex
// process, called only by its output task, one notification at a time.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "harness/codex/notifications.h"
#include "records/agent_event.h"

namespace nolm::codex {

class CodexMapper {
 public:
  CodexMapper(std::string session_id, std::shared_ptr<std::atomic<uint64_t>> event_counter);

  std::vector<records::AgentEvent> map_notification(CodexNotification notification);
  // An event of this session, numbered now, with the current turn and
  // attribution.
  records::AgentEvent make_event(records::AgentEventPayload payload);

  const std::optional<std::string>& turn_id() const { return turn_id_; }

 private:
  using Events = std::vector<records::AgentEvent>;
  void emit(Events& out, records::AgentEventPayload payload);
  void map_item_started(Events& out, ThreadItem item);
  void map_item_completed(Events& out, ThreadItem item);
  void close_block(Events& out, const std::string& id);
  void finish_tool(Events& out, std::string call_id, records::ToolResult result);
  void web_search_started(Events& out, const std::string& call_id, const std::string& query);
  void web_search_finished(Events& out, const std::string& call_id, const std::string& query,
                           const std::vector<WebSearchResult>& results);
  void image_generation_started(Events& out, const item::ImageGeneration& item, bool always);
  void subagent_activity(Events& out, const item::SubAgentActivity& item);

  std::string session_id_;
  std::shared_ptr<std::atomic<uint64_t>> counter_;
  std::optional<std::string> turn_id_;
  std::optional<records::Subagent> subagent_;
  std::optional<std::pair<uint64_t, uint64_t>> pending_context_;  // used, max
  std::set<std::string> open_blocks_;
  // The text streamed so far of each open agent message of the main thread,
  // logged as the reply when the turn ends before the message does.
  std::map<std::string, std::string> streamed_;
  std::map<std::string, records::Subagent> subagent_threads_;
  std::set<std::string> quiet_collab_calls_;
  uint64_t plan_count_ = 0;
};

// A JSON string itself, an object's first key, "unknown" for anything else.
std::string error_kind_label(const nlohmann::json& value);
// The skill a command reads, from the segment after "/skills/".
std::optional<std::string> skill_in_command(std::string_view command);
// "45s", "2m", "1m 30s" for a duration in milliseconds (seconds rounded up).
std::string sleep_title(uint64_t duration_ms);
// The label of a sub-agent from its path: "/root/code_reviewer-2" is
// "Code reviewer 2"; "Agent" without one.
std::string subagent_label(const std::optional<std::string>& agent_path);

}  // namespace nolm::codex
