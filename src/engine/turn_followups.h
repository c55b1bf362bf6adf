#pragma once
// What follows a main agent's finished turn: the turn's text settled, the
// phone, a waiting parent task and waiting askers told, a routine run's
// outcome recorded, and whether a bot's turn was a quiet one. The tasks
// started here report their own failures.

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "bots/chat_followups.h"
#include "bots/learning.h"
#include "records/turn_events.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

struct TurnFollowUps {
  bool quiet = false;
  std::optional<std::string> name_question;
  std::optional<bots::LearnResult> learning;
};

asio::awaitable<TurnFollowUps> finish_turn(std::string session_id, std::string folder,
                                           events::EventSink& sink,
                                           const records::TurnCompleted& done);

// A routine run is in progress for the session, or its entry is a routine
// run's; a failing lookup counts as not.
asio::awaitable<bool> is_routine_session(std::string session_id);

// Starts the report to a parent task waiting for the session; returns at
// once.
void report_turn_to_parent(std::string session_id, std::string outcome, events::EventSink& sink);

// Reports to a parent and answers passed back are delivered by
// orchestration, which sits above the engine and sets these at start-up.
// Until then a report reaches only a parent on another machine (through
// "parent-reports.json") and passing an answer fails as not available.
using ParentReporter = std::function<asio::awaitable<Result<>>(
    std::string session_id, std::string text, events::EventSink& sink)>;
void set_turn_end_delivery(ParentReporter report, bots::PassMessage pass);

}  // namespace nolm::engine
