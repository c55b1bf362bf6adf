#pragma once
// What the bots keep for a session's next turn: the pending note, the
// kickoff texts the app sent on its own, where a bot's asked-for answer
// goes, the notices left for a bot's folder, and the
// roster each chat was last given. Each list is process-wide under its own
// lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/message_events.h"

namespace nolm::bots {

// The first note set for a session wins; a later one is dropped.
void offer_handoff(std::string_view session_id, std::string note);
std::optional<std::string> take_handoff(std::string_view session_id);
// Appends to the session's pending note, which it creates when there is none.
void append_handoff(std::string_view session_id, std::string text);
// Whether the session's pending note holds `text`.
bool pending_note_contains(std::string_view session_id, std::string_view text);
// Cuts the first occurrence of `text` from the session's pending note, in
// place; a note left empty goes.
void cut_from_pending_note(std::string_view session_id, std::string_view text);

void mark_kickoff(std::string_view session_id, std::string text);
bool is_kickoff(std::string_view session_id, std::string_view text);
// Removes the entry, answering whether it was there.
bool take_kickoff(std::string_view session_id, std::string_view text);

// An answer a session owes: to whom the text of its turn goes back, copied
// from the sender record of the message that asked.
struct OwedReply {
  std::string session_id;             // the asker
  std::optional<std::string> bot_id;  // the asking bot
  std::optional<std::string> chain;
  std::optional<std::string> ask_id;  // a remote ask's id
  std::optional<uint32_t> hop;
  friend bool operator==(const OwedReply&, const OwedReply&) = default;
};

// Every turn input: one from a bot that carries an exchange (its chain and
// hop) makes that the session's exchange, any other ends the session's.
// When its sender asks for an answer it also records an owed reply (true);
// otherwise it records none (false).
bool note_turn_input(std::string_view session_id,
                     const std::optional<records::MessageSender>& from);
// The exchange (chain, hop) of the bot message the session's newest turn
// input came with; none when that input was not a bot's message.
std::optional<std::pair<std::string, uint32_t>> session_exchange(std::string_view session_id);
// Takes back the reply note_turn_input recorded last for the session.
void forget_last_owed_reply(std::string_view session_id);
// A bot that messages the bot it owes an answer has answered it.
void drop_owed_replies_to(std::string_view session_id, std::string_view bot_id);

// The answers this session owes, in the order asked, removed.
std::vector<OwedReply> take_session_queue(std::string_view session_id);

// Notes left for a bot's folder, delivered at its next turn. A new note
// replaces one of its kind that the bot has not received yet.
enum class BotNoteKind : uint8_t { Renamed, CalledBy, InstructionsMoved, FolderHas };
// The fixed beginning of a kind's notes.
std::string_view bot_note_opening(BotNoteKind kind);
void queue_bot_note(std::string folder, BotNoteKind kind, std::string text);
// "[Nolm: {}]\n\n" per notice for the folder, in order, removed.
std::string take_folder_notices(std::string_view folder);

// The roster text a session's agent was last given.
std::optional<std::string> sent_roster(std::string_view session_id);
void remember_sent_roster(std::string_view session_id, std::string roster);

// Trailing "/" dropped from both, then byte for byte.
bool same_path(std::string_view a, std::string_view b);

// Whether `folder` is a bot's folder (bot_for_path finds its bot).
boost::asio::awaitable<bool> is_bot_folder(std::string folder);

// Empties every list, the chat openings and learning notes too (tests only).
void forget_session_notes_for_tests();

}  // namespace nolm::bots
