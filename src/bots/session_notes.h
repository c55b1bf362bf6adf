#pragma once
// What the bots keep for a session's next turn: the pending note, the
// kickoff texts the app sent on its own, where a bot's asked-for answer
// goes, and the notices left for a bot's folder. Each list is process-wide
// under its own lock. Least form: the bot list, roster, digests and
// opening messages come with the bots themselves; until then those answer
// nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::bots {

// The first note set for a session wins; a later one is dropped.
void set_pending_note(std::string_view session_id, std::string note);
std::optional<std::string> take_pending_note(std::string_view session_id);

void register_kickoff(std::string_view session_id, std::string text);
bool is_kickoff(std::string_view session_id, std::string_view text);
// Removes the entry, answering whether it was there.
bool take_kickoff(std::string_view session_id, std::string_view text);

// A bot's message that expects an answer records where the turn's answer
// goes (true); anything else clears the session's record (false).
bool note_turn_origin(std::string_view session_id, bool expects_bot_answer);
void withdraw_turn_origin(std::string_view session_id);

std::vector<std::string> take_opening_messages(std::string_view session_id);
// The askers waiting for this session's answer.
std::vector<std::string> take_session_queue(std::string_view session_id);

// Notices and digests left for a bot's folder.
void leave_folder_notice(std::string folder, std::string notice);
// "[Nolm: {}]\n\n" per notice for the folder, in order, removed.
std::string take_folder_notices(std::string_view folder);
std::optional<std::string> take_outside_digest(std::string_view folder);

// Trailing "/" dropped from both, then byte for byte.
bool same_path(std::string_view a, std::string_view b);

// The instruction text handed to an agent in `folder`.
boost::asio::awaitable<Result<std::string>> write_agent_instructions(std::string base,
                                                                     std::string session_id,
                                                                     std::string folder);
// Whether `folder` is a bot's folder.
boost::asio::awaitable<bool> is_bot_folder(std::string folder);

// Empties every list (tests only).
void forget_session_notes_for_tests();

}  // namespace nolm::bots
