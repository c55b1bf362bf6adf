/*
 * Settles what a finished turn said and tells those who wait for it. finish_turn first takes what
 * was remembered about the session, then decides whether the turn was quiet and whether its report
 * is skipped, and last starts the deliveries and collects the rest for its caller. The parent
 * report and the answers to waiters run as detached coroutines, using the functions set by
 * set_turn_end_delivery or their fallbacks. Those coroutines keep only a pointer to the sink, so
 * it must outlive them.
 */
#include "engine/turn_followups.h"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "analytics/turn_reports.h"
#include "base/log.h"
#include "base/visible_text.h"
#include "bots/bot_list.h"
#include "bots/chat_followups.h"
#include "bots/session_notes.h"
#include "engine/live_sessions.h"
#include "engine/turn_memory.h"
#include "push/push_event.h"
#include "remote/parent_reports.h"
#include "routines/routine_runs.h"
#include "runtime/runtime.h"
#include "store/session_queries.h"

namespace nolm::engine {

namespace {

struct Delivery {
  std::mutex mutex;
  ParentReporter report;   // guarded by mutex
  bots::PassMessage pass;  // guarded by mutex
};
// Made on first use and never destroyed, so a detached coroutine still running at exit finds its
// mutex alive.
Delivery& delivery() {
  static auto* d = new Delivery;
  return *d;
}

// Answers a copy, so the lock is released before the reporter is called and can suspend.
ParentReporter current_reporter() {
  std::lock_guard guard(delivery().mutex);
  if (delivery().report) return delivery().report;
  return [](std::string session_id, std::string text,
            events::EventSink&) -> asio::awaitable<Result<>> {
    co_return co_await remote::queue_remote_parent_report(std::move(session_id), std::move(text));
  };
}

bots::PassMessage current_passer() {
  std::lock_guard guard(delivery().mutex);
  if (delivery().pass) return delivery().pass;
  return [](std::string, std::string, records::MessageSender,
            events::EventSink&) -> asio::awaitable<Result<>> {
    co_return std::unexpected(
        std::string("passing answers back is not available in this build yet."));
  };
}

// Takes its strings by value because it runs on after report_turn_to_parent has returned.
asio::awaitable<void> parent_report(std::string session_id, std::string outcome,
                                    events::EventSink* sink) {
  ParentReporter report = current_reporter();
  auto reported = co_await report(std::move(session_id), std::move(outcome), *sink);
  if (!reported) log_line("[parent report err] " + log_safe(reported.error()));
}

asio::awaitable<void> answer_waiters_task(std::string session_id,
                                          std::vector<bots::OwedReply> waiters, std::string outcome,
                                          events::EventSink* sink) {
  auto answered = co_await bots::answer_waiters(std::move(session_id), std::move(waiters),
                                                std::move(outcome), *sink, current_passer());
  if (!answered) log_line("[bot answer err] " + log_safe(answered.error()));
}

}  // namespace

// Replaces both under one lock. An empty function brings its fallback back, and a delivery that
// already took its copy goes on with the old one.
void set_turn_end_delivery(ParentReporter report, bots::PassMessage pass) {
  std::lock_guard guard(delivery().mutex);
  delivery().report = std::move(report);
  delivery().pass = std::move(pass);
}

void report_turn_to_parent(std::string session_id, std::string outcome, events::EventSink& sink) {
  asio::co_spawn(
      runtime::Runtime::global().executor(),
      parent_report(std::move(session_id), std::move(outcome), &sink),  // trivial-capture
      asio::detached);
}

asio::awaitable<bool> is_routine_session(std::string session_id) {
  if (routines::routine_map_lookup(session_id)) co_return true;
  // The lookup can fail, or succeed without an entry, so both layers are tested before the entry
  // is read.
  auto entry = co_await store::find_session(session_id);
  co_return entry&&* entry && (*entry)->routine_run.has_value();
}

asio::awaitable<TurnFollowUps> finish_turn(std::string session_id, std::string folder,
                                           events::EventSink& sink,
                                           const records::TurnCompleted& done) {
  // Taken even when the final text wins below; left behind, it could pass for the text of a later
  // turn.
  auto last_text = take_assistant_text(session_id);
  std::optional<std::string> turn_text;
  if (done.final_text && has_visible_text(*done.final_text)) {
    turn_text = done.final_text;
  } else {
    turn_text = std::move(last_text);
  }
  const bool error = done.status == records::TurnStatus::Error;
  const bool posted = take_posted_session(session_id);
  bots::TurnFacts facts = bots::take_turn_facts(session_id);

  TurnFollowUps out;
  // An error or a posted session rules out a quiet turn. Otherwise it needs no text at all, or a
  // review without an outside message; only then is the bot looked up.
  const bool may_be_quiet =
      !error && !posted && (!turn_text || (facts.review && !facts.outside_message));
  if (may_be_quiet) out.quiet = (co_await bots::bot_for_path(folder)).has_value();

  // A run that goes on waits for an answer; its last turn is reported like
  // any task's, unless it has nothing to say.
  const bool run_going = routines::run_in_flight(session_id);
  bool skip = co_await routines::finish_routine_run(sink, session_id, turn_text, !error,
                                                    is_shutting_down());
  if (!skip && !error && routines::says_nothing_new(turn_text)) {
    skip = run_going || co_await is_routine_session(session_id);
  }
  const std::string outcome = analytics::turn_outcome_text(error, done.stop_reason, turn_text);
  if (!skip) {
    report_turn_to_parent(session_id, outcome, sink);
    // A quiet turn is still reported to the parent; only the push is left out.
    if (!out.quiet) {
      std::optional<std::string_view> text;
      if (turn_text) text = *turn_text;
      push::push_agent_event(session_id, done, text);
    }
  }

  // Waiters are answered even when the report was skipped.
  auto waiters = bots::take_session_queue(session_id);
  if (!waiters.empty()) {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor,
                   answer_waiters_task(session_id, std::move(waiters), outcome,
                                       &sink),  // trivial-capture
                   asio::detached);
  }

  // Taken on an error too, then dropped, so it doesn't linger for the next turn.
  out.name_question = bots::take_name_question(session_id);
  if (error) out.name_question.reset();
  out.learning = co_await bots::learn_after_turn(std::move(facts), folder, sink, session_id);
  co_return out;
}

}  // namespace nolm::engine
