#pragma once
// Text tests and the per-session memories that decide which agent text is
// not shown: text that repeats the agent's last reaction, and text that
// follows a tool call declaring that no reply comes. Each memory is a map
// under its own plain lock, held for one step only.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/event_counter.h"
#include "records/agent_event.h"

namespace nolm::engine {

// The visible characters in order, without U+FE0F.
std::string visible_chars(std::string_view text);
// `reaction` has visible characters and `text` has the same ones.
bool same_visible_text(std::string_view text, std::string_view reaction);

// An agent's (not the user's) reaction becomes the session's latest one.
void note_agent_reaction(const std::string& session_id, const records::AgentEventPayload& payload);
// Whether a main-agent event must be dropped; may clear a turn_completed's
// final text.
bool is_suppressed_event(const std::string& session_id, records::AgentEventPayload& payload);
void clear_turn_memory(const std::string& session_id);

// No note: the text. Otherwise the note then the text, or with
// `command_first` the text, a blank line and the note without its
// "The user's new message:" lead-ins.
std::string join_roster_note(const std::optional<std::string>& note, std::string_view text,
                             bool command_first);

// How full a session's context is, from the main agent's events.
struct ContextUsage {
  std::optional<uint64_t> used_tokens;
  std::optional<uint64_t> max_tokens;
  std::optional<std::chrono::system_clock::time_point> last_event_at;
  // A compaction happened and nothing was said or done since.
  bool compacted = false;
};
// `events` in log order; walked from the end.
ContextUsage context_usage(const std::vector<records::AgentEvent>& events);

// The permission_decided that closes a question: "Skipped" or "Answered",
// numbered from the counter; showing and recording it is the caller's.
records::AgentEvent question_outcome_event(std::string session_id, records::HarnessKind harness,
                                           EventCounter& next_seq, std::string request_id,
                                           std::string tool_use_id, bool skipped);

// A failed turn_completed for a turn whose agent stopped.
records::TurnCompleted exited_turn_payload(std::string stop_reason,
                                           std::optional<std::string> final_text);

// The set of sessions that had an event posted this turn.
void note_posted_session(const std::string& session_id);
bool take_posted_session(const std::string& session_id);

// The main agent's latest visible text of the running turn, replaced by each
// newer one and taken at the turn's end.
void note_assistant_text(const std::string& session_id, std::string text);
std::optional<std::string> take_assistant_text(const std::string& session_id);

}  // namespace nolm::engine
