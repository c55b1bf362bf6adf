#include "bots/learning.h"

namespace nolm::bots {

boost::asio::awaitable<std::optional<LearningResult>> learn_after_turn(LearnNotes, std::string,
                                                                       events::EventSink&) {
  co_return std::nullopt;
}

std::optional<records::Learned> learned_payload(const LearningResult& result) {
  if (!result.learned || result.learned->commit.empty() || result.learned->files.empty()) {
    return std::nullopt;
  }
  return result.learned;
}

std::optional<std::string> review_prompt(const LearningResult& result, std::string_view) {
  if (!result.review_reason) return std::nullopt;
  return "Review: " + *result.review_reason;
}

}  // namespace nolm::bots
