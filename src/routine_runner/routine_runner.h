#pragma once
// Routine runs above the session engine: the scheduler that decides when
// each routine runs, the run task that checks, briefs and opens a run's
// session, and the watchdog that ends a run at its time limit. The clock,
// the zone, the waits and the check's limit are options, so tests pass
// their own.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "bots/bot_list.h"
#include "engine/send_message.h"
#include "routines/routine.h"
#include "routines/routine_runs.h"
#include "routines/schedule.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::routine_runner {

namespace asio = boost::asio;

using Sleep = std::function<asio::awaitable<void>(std::chrono::seconds)>;
struct RunnerOptions {
  routines::RoutineClock clock = routines::system_routine_clock();
  // Between the end of one pass and the next.
  std::chrono::milliseconds pass_period{std::chrono::seconds(30)};
  // A check command that has not ended by then is killed with its tree.
  std::chrono::milliseconds check_limit{std::chrono::seconds(60)};
  // The watchdog's wait for a run's limit.
  Sleep sleep;
  // Set and followed by a wake-up, ends the loop (tests); the server's
  // loop runs until the process ends.
  std::shared_ptr<std::atomic<bool>> stopped;
};
RunnerOptions default_runner_options();

// ---- the check command

struct CheckOutcome {
  bool ok = false;
  std::string hash;     // of the whole standard output (ok)
  std::string tail;     // its last 4000 characters (ok)
  std::string message;  // why it failed (not ok)
};
// "sh -c {command}" in the folder, in a process group of its own, with the
// agent programs' tool folders on PATH. The output is hashed as it is read
// and only its tail is kept.
asio::awaitable<CheckOutcome> run_check(std::string command, std::string folder,
                                        std::chrono::milliseconds limit);

// ---- the run

struct Lateness {
  std::chrono::sys_seconds due;
  std::chrono::seconds late;
};

// The prompt of a run's first turn.
std::string briefing_prompt(const routines::Routine& routine, const bots::Bot& bot,
                            const std::string& chat_id, std::optional<Lateness> lateness,
                            bool retry, const std::string& check_note, routines::Zone zone);
std::string new_output_note(const std::string& command, bool first_run, const std::string& body);
std::string failure_note(const std::string& command, const std::string& message);

// Checks, briefs and opens the run's session, then hands it to its
// watchdog. Fails only when the session could not be opened (its mark in
// the file stays for the run task to clear with the failure); every other
// outcome is recorded here.
asio::awaitable<Result<>> start_routine_run(events::EventSink& sink, bots::Bot bot,
                                            routines::Routine routine,
                                            std::optional<Lateness> lateness, bool retry,
                                            RunnerOptions options);

// Ends the run at its limit when no turn has recorded it first: archived,
// stopped and recorded "timed_out".
asio::awaitable<void> drive_routine_run(std::string session_id, std::chrono::seconds limit,
                                        events::EventSink& sink, Sleep sleep);

// ---- the scheduler

struct RunJob {
  bots::Bot bot;
  routines::Routine routine;
  std::optional<Lateness> lateness;
  bool retry = false;
  engine::SendGate gate;  // one count of busy work until the start returns
};

// Once at start-up: runs a restart cut off are owed a retry, or fail when
// they were the retry; runs a pass took that a kill stopped before their
// start was recorded are owed again as they were taken.
asio::awaitable<void> recover_cut_off_runs(events::EventSink& sink);
// One pass: the jobs it handed over, not started yet. `timed`, when given,
// learns whether a routine still waits for a time (true when the list
// could not be read).
asio::awaitable<std::vector<RunJob>> scheduler_pass(events::EventSink& sink,
                                                    const RunnerOptions& options,
                                                    bool* timed = nullptr);
// Starts the job's run and records a run that could not be opened.
asio::awaitable<void> routine_run_task(events::EventSink& sink, RunJob job, RunnerOptions options);
// The scheduler's loop: a pass every period while a routine waits for a
// time, else at a change or a request; never returns.
asio::awaitable<void> schedule_routines(events::EventSink& sink, RunnerOptions options);

}  // namespace nolm::routine_runner
