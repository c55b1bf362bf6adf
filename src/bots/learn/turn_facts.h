#pragma once
// What a bot learns from while one of its turns runs: the messages that
// started the turn, read for a correction by the user or a task that
// reported a failure, kept per session until the turn's end takes them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/message_events.h"

namespace nolm::bots {

// A task report that said something failed.
struct FailedTask {
  std::string title;
  std::string session_id;
  friend bool operator==(const FailedTask&, const FailedTask&) = default;
};

struct TurnFacts {
  std::vector<FailedTask> failures;  // in the order the reports came, repeats kept
  bool corrected = false;            // the user corrected the bot
  bool review = false;               // Nolm's own "Review:" prompt started the turn
  // A message Nolm did not send (the user's, or another session's) started
  // a turn: such a turn is never a quiet one.
  bool outside_message = false;
  // The user's own message started a turn. Only this lifts the rules guard
  // of a review: a task report joined to a review turn cannot.
  bool user_wrote = false;
  friend bool operator==(const TurnFacts&, const TurnFacts&) = default;
};

// A message that starts a turn of the session. `from` names another session
// that passed it (none for the user's own); `sent_by_nolm` is whether it was
// Nolm's own kickoff.
void note_turn_message(std::string_view session_id, std::string_view text,
                       const std::optional<records::MessageSender>& from, bool sent_by_nolm);

// The session's facts, removed; empty and all false when it has none.
TurnFacts take_turn_facts(std::string_view session_id);

void forget_turn_facts_for_tests();

// The matching of the rules above. The text's first `limit` characters,
// lower-cased, curly single quotes made apostrophes, white space runs made
// single blanks and the ends trimmed.
std::string normalize_for_match(std::string_view text, size_t limit);
// The text begins with the word, and the word ends the text or is followed
// by a character that is not alphanumeric.
bool starts_with_word(std::string_view text, std::string_view word);
// Some occurrence of the phrase stands between non-alphanumeric characters
// or the ends of the text.
bool contains_phrase(std::string_view text, std::string_view phrase);

// Whether a user's message (normalised) corrects the bot; whether a task's
// report says something failed, "stall nudge:" reports never do.
bool is_correction(std::string_view normalized);
bool reports_failure(std::string_view report_text);

}  // namespace nolm::bots
