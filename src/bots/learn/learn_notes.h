#pragma once
// What the learning of bot lessons notes of a session's running turn: the
// messages that started it, kept per session until the turn's end takes them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/message_events.h"

namespace nolm::bots {

struct LearnNotes {
  std::vector<std::string> notes;
  bool correction = false;
  bool review_requested = false;
  bool user_message_seen = false;
  friend bool operator==(const LearnNotes&, const LearnNotes&) = default;
};

// A message that starts a turn. One Nolm sent itself (`kickoff`) asks for a
// review when it begins "Review:"; any other was written from outside.
// Telling corrections and failed task reports apart comes with the lessons.
void note_user_message(std::string_view session_id, std::string_view text,
                       const std::optional<records::MessageSender>& from, bool kickoff);

// The session's notes, removed; empty and all false when it has none.
LearnNotes take_learn_notes(std::string_view session_id);

void forget_learn_notes_for_tests();

}  // namespace nolm::bots
