#pragma once
// The process-wide tables through which the routine list, the scheduler,
// the run tasks and the session engine meet, each under a mutex of its own
// and never two held at once; the outcome of a run's turn; and the small
// text operations on a reply and a check's output.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "routines/routine.h"

namespace nolm::events {
class EventSink;
}
namespace nolm::runtime {
class Notify;
}

namespace nolm::routines {

namespace asio = boost::asio;

// What a run's check changes when its run is recorded: the new hash (empty
// leaves the old one) and whether the check failed.
struct CheckResult {
  std::string hash;
  bool failing = false;
  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

// Sessions being opened for a run: session id -> routine id, filled only
// while the engine creates the session.
void enter_opening_run(std::string session_id, std::string routine_id);
void leave_opening_run(std::string_view session_id);
std::optional<std::string> routine_map_lookup(std::string_view session_id);
// A bot opens its chat only in a session that is no routine's run.
bool is_not_routine_run(std::string_view session_id);

// Sessions that messaged a bot or another session in their current turn.
void note_routine_reply(std::string session_id);
bool take_messaged_session(std::string_view session_id);

// Started runs not yet recorded: session id -> routine id. Whoever takes
// the entry first records the run.
void enter_run_in_flight(std::string session_id, std::string routine_id);
std::optional<std::string> take_run_in_flight(std::string_view session_id);
bool run_in_flight(std::string_view session_id);

void enter_pending_check(std::string session_id, CheckResult check);
std::optional<CheckResult> take_pending_check(std::string_view session_id);

// Runs asked for now, taken whole by the scheduler's pass.
void add_run_now_request(std::string routine_id);
std::set<std::string, std::less<>> take_run_now_requests();
// The wake-up of the scheduler's wait; one stored permit.
runtime::Notify& scheduler_wakeup();

// Routines whose run job is with a run task that has not finished starting.
void add_starting_routine(std::string routine_id);
void remove_starting_routine(std::string_view routine_id);
bool is_starting_routine(std::string_view routine_id);

// No reply, or one that is empty or "nothing new" (ASCII case ignored)
// once trimmed and stripped of trailing full stops.
bool says_nothing_new(const std::optional<std::string>& reply);
// Lower-case hexadecimal SHA-256 of the bytes.
std::string check_output_hash(std::string_view text);
// The last n Unicode scalar values of UTF-8 text, never cut inside one.
std::string last_chars(std::string_view text, size_t n);

// At the end of every turn of every session (and when a session's agent
// exits during a turn, with no reply and not succeeded): records a routine
// run's outcome. True only when the run goes on: its agent messaged in a
// turn that succeeded and waits for the answer. A failed turn while the
// process stops records nothing, so the next start owes a retry.
asio::awaitable<bool> finish_routine_run(events::EventSink& sink, std::string session_id,
                                         std::optional<std::string> reply, bool succeeded,
                                         bool shutting_down);

// The result of a run that had a session: also clears `runSession` when it
// names that session. Emits "routines_changed" after the write; a failure
// is logged as "[routine {id}] {error}".
asio::awaitable<void> record_run_result(std::string routine_id, std::string session_id,
                                        RunResult result, std::optional<CheckResult> check,
                                        events::EventSink& sink);
// The result of a run that got no session; the run a pass owed is over.
asio::awaitable<void> record_routine_result(std::string routine_id, RunResult result,
                                            std::optional<CheckResult> check,
                                            events::EventSink& sink);
// The run could not be started: its result and the end of its mark, in one
// save, so a kill leaves either the mark (a retry) or the result.
asio::awaitable<void> record_start_failure(std::string routine_id, RunResult result,
                                           events::EventSink& sink);
// Marks the routine's run as going in the session, or clears the mark.
asio::awaitable<void> note_run_started(std::string routine_id,
                                       std::optional<std::string> session_id, bool retry);
void apply_check_result(Routine& routine, const CheckResult& check);

// The first non-blank line of the trimmed reply, trimmed, at most 160
// characters.
std::string reply_report_line(std::string_view reply);

void forget_routine_runs_for_tests();

}  // namespace nolm::routines
