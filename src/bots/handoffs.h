#pragma once
// The hand-over notes filed for sessions moved to another agent, one list
// for the process, guarded by its own lock: the notes put into a session's
// pending note, so that a later switch can take them back out and a later
// message can tell whether the last was delivered.

#include <optional>
#include <string>
#include <string_view>

namespace nolm::bots {

// Files a hand-over note for the session, after any it already has.
void add_handoff_piece(std::string session_id, std::string text);

// Files the session's hand-over note in place of any filed before, in one
// hold of the lock, so no other filing falls between the two.
void file_handoff_piece(std::string session_id, std::string text);

// Whether the note filed last for the session still stands in its pending
// note (no turn took it yet).
bool handoff_piece_pending(std::string_view session_id);

// Removes the session's first filed note and returns its text; none when
// the session has none.
std::optional<std::string> take_handoff_piece(std::string_view session_id);

// Drops the session's filed hand-over notes, and their text from the
// session's pending note for its next turn (the whole note when nothing
// else is left in it).
void withdraw_hand_over(std::string_view session_id);

}  // namespace nolm::bots
