#pragma once
// Pending hand-over notes, one list for the process, guarded by its own
// lock. Least form: a note is queued for a session and taken once.

#include <optional>
#include <string>
#include <string_view>

namespace nolm::bots {

// Queues a hand-over note for the session, after any it already has.
void queue_handoff(std::string session_id, std::string text);

// Appends a hand-over text to what the session's next turn begins with
// (its pending note, which the engine takes at the turn's start).
void add_handoff(std::string_view session_id, std::string text);

// Removes the session's first pending note and returns its text; none when
// the session has none.
std::optional<std::string> take_handoff(std::string_view session_id);

// Drops the session's pending hand-over notes, and their text from the
// session's pending note for its next turn (the whole note when nothing
// else is left in it).
void withdraw_hand_over(std::string_view session_id);

}  // namespace nolm::bots
