#pragma once
// Text tests and the per-session memories that decide which agent text is
// not shown: text that repeats the agent's last reaction, and text that
// follows a tool call declaring that no reply comes. Each memory is a map
// under its own plain lock, held for one step only.

#include <optional>
#include <string>
#include <string_view>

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

// A failed turn_completed for a turn whose agent stopped.
records::TurnCompleted exited_turn_payload(std::string stop_reason,
                                           std::optional<std::string> final_text);

// The set of sessions that had an event posted this turn.
void note_posted_session(const std::string& session_id);
bool take_posted_session(const std::string& session_id);

}  // namespace nolm::engine
