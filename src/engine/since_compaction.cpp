/*
 * Walks the event log from its newest event back until it meets a compaction, or has both a usage
 * report and a user message. Subagent events are passed over, though the newest event's time may
 * come from one.
 */
#include "engine/since_compaction.h"

#include "base/time.h"
#include "records/agent_event_payload.h"

namespace nolm::engine {

namespace {

bool nolm_compact(const records::AgentEventPayload& payload) {
  const auto* message = std::get_if<records::UserMessage>(&payload);
  return message && message->kickoff && message->text == "/compact";
}

const records::Usage* usage_of(const records::AgentEventPayload& payload) {
  if (const auto* usage = std::get_if<records::UsageUpdate>(&payload)) return usage;
  if (const auto* done = std::get_if<records::TurnCompleted>(&payload)) {
    if (done->usage) return &*done->usage;
  }
  return nullptr;
}

}  // namespace

SinceCompaction since_last_compaction(const std::vector<records::AgentEvent>& events) {
  SinceCompaction out;
  if (!events.empty()) out.newest_at = parse_rfc3339(events.back().ts);
  bool relevant_seen = false;
  bool usage_seen = false;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->subagent) continue;
    const auto& payload = it->payload;
    const bool compaction =
        std::holds_alternative<records::ContextCompacted>(payload) || nolm_compact(payload);
    if (compaction) {
      // Going back over usage, then a compaction, gives true; over a user message, then a
      // compaction, gives false. Tokens from a newer report are kept either way.
      if (!relevant_seen) out.compacted_last = true;
      out.decided = true;
      return out;
    }
    if (std::holds_alternative<records::UserMessage>(payload)) relevant_seen = true;
    if (!usage_seen) {
      // A report without a context window does not count, so the search goes on to older ones.
      if (const auto* usage = usage_of(payload); usage && usage->context_window) {
        usage_seen = true;
        out.tokens = usage->context_window->used_tokens;
        if (usage->context_window->max_tokens > 0)
          out.context_window = usage->context_window->max_tokens;
      }
    }
    if (relevant_seen && usage_seen) {
      out.decided = true;
      return out;
    }
  }
  // The log ran out first: what was found is returned, with decided still false.
  return out;
}

}  // namespace nolm::engine
