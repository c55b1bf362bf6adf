#pragma once
// The bot lessons of a turn: the learning step after it, over the notes
// collected while it ran (bots/learn/learn_notes.h). Least form: the
// learning step learns nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bots/learn/learn_notes.h"
#include "records/learning_events.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::bots {

struct LearningResult {
  std::optional<records::Learned> learned;
  std::optional<std::string> review_reason;
};

boost::asio::awaitable<std::optional<LearningResult>> learn_after_turn(LearnNotes notes,
                                                                       std::string folder,
                                                                       events::EventSink& sink);
// The payload to record: only with a commit and files.
std::optional<records::Learned> learned_payload(const LearningResult& result);
// "Review: " and the reason, when the result asks for a review.
std::optional<std::string> review_prompt(const LearningResult& result, std::string_view session_id);

}  // namespace nolm::bots
