#pragma once
// A bot learns by editing its own folder. After each turn in a bot's folder
// the folder is committed in the bot's name and the lesson files of that
// commit listed (the chat's "learned" event); a review turn may only add
// rules; a name the bot noted for the user goes to every bot; and a turn
// that corrected the bot, or whose tasks failed, is followed by a review
// prompt of Nolm's own.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bots/learn/turn_facts.h"
#include "records/learning_events.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::bots {

namespace asio = boost::asio;

struct LearnResult {
  std::optional<std::string> commit;        // none: nothing changed, or the commit failed
  std::vector<records::LearnedFile> files;  // the commit's lesson files, in git's order
  std::vector<std::string> notes;           // over-cap notices for the bot to act on
  TurnFacts facts;                          // as the turn left them
  // The note of a commit whose "learned" event is still to be recorded;
  // kept until it is (see clear_lesson_note).
  std::optional<std::string> note;
  friend bool operator==(const LearnResult&, const LearnResult&) = default;
};

// None when `folder` is no bot's folder. Never fails: what goes wrong is
// logged ("[bot history] ", "[bot learn] ", "[user name] ") and the step goes
// on as far as it can. Takes bot_history_lock for the commit and listing.
// With the chat's `session_id`, the commit is noted first: a crash before
// its "learned" event is recorded leaves the next start the event to record.
asio::awaitable<std::optional<LearnResult>> learn_after_turn(TurnFacts facts, std::string folder,
                                                             events::EventSink& sink,
                                                             std::string session_id = {});
// Once the result's "learned" event is recorded (or none is due).
asio::awaitable<void> clear_lesson_note(const LearnResult& result);
// For the start, before any agent starts: each noted commit of a bot's
// folder that no "learned" event of its chat names, and that holds a
// lesson, gets that event at the end of the chat's log. A note whose
// commit was never made, or whose bot or chat is gone, is dropped; an index
// that cannot be read keeps every note ("[bot learn err] …").
asio::awaitable<void> record_cut_lessons();

// The "learned" payload: only with a commit and at least one file.
std::optional<records::Learned> learned_event(const LearnResult& result);

// The review prompt after the turn, if it has a reason: a correction or a
// failed task when it changed no lesson, and any over-cap notice; none after
// a review turn, and none within 300 s of the session's last one (`now` is
// the monotonic time; the spacing is process-wide).
std::optional<std::string> build_review_prompt(
    const LearnResult& result, std::string_view session_id,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The review text for the joined reasons.
std::string review_text(std::string_view reason);

void forget_review_spacing_for_tests();

}  // namespace nolm::bots
