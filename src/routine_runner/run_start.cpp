// A routine's run from the scheduler's hand-over to its watchdog: the check
// decides whether an agent is needed, the briefing tells the agent what it
// is, and the run's session opens hidden below the bot's newest chat.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "analytics/feature_usage.h"
#include "base/crash_points.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "bots/bot_sessions.h"
#include "bots/session_notes.h"
#include "events/event_sink.h"
#include "nlohmann/json.hpp"
#include "records/session_index_item.h"
#include "routine_runner/routine_runner.h"
#include "routines/ascii_text.h"
#include "routines/routine_file.h"
#include "routines/schedule_text.h"
#include "runtime/runtime.h"
#include "store/secret_masking.h"

namespace nolm::routine_runner {

namespace {

// Completes the sentence new_output_note begins with the check's name, so it ends without
// punctuation: the colon and the output block follow it.
constexpr std::string_view kFirstRunWording =
    "ran for the first time, so this only sets what later runs are compared against. Unless it "
    "already shows what the routine watches for, there is nothing new. It printed";

// Returns an empty string for a run on time. Otherwise the text starts with a space, because
// briefing_prompt joins it straight onto the end of a sentence.
std::string lateness_note(const std::optional<Lateness>& lateness, routines::Zone zone) {
  if (!lateness) return {};
  // Whole minutes, rounded down but never under one: 150 seconds late reads as 2 minutes, and 45
  // would read as 1 instead of 0.
  const auto minutes = std::max<int64_t>(lateness->late.count() / 60, 1);
  return " This run is " + routines::interval_text(static_cast<uint32_t>(minutes)) +
         " late: it was due " + routines::local_day_time(lateness->due, zone) +
         ", while the machine was asleep or Nolm was not running. Judge what is still worth "
         "reporting.";
}

// The session engine's answer to the opening, with the run's session made.
asio::awaitable<Result<>> open_run_session(const records::SessionIndexItem& chat,
                                           const bots::Bot& bot, std::string session_id,
                                           const std::string& name, std::string prompt,
                                           events::EventSink& sink) {
  engine::SendRequest request;
  request.harness = chat.harness;
  request.model = chat.model;
  request.effort = chat.effort;
  request.fast = chat.fast;
  request.permission_mode = chat.harness.kind() == records::HarnessKind::Kind::Pi
                                ? records::ApprovalPolicy::BypassPermissions
                                : records::ApprovalPolicy::Auto;
  request.is_new_session = true;
  request.use_worktree = false;
  request.hidden = true;
  // The id and the prompt are copied into the request, not moved, because take_kickoff needs the
  // same two values after the request is gone.
  request.session_id = session_id;
  request.prompt = prompt;
  request.project_path = bot.path;
  request.parent_session_id = chat.session_id;
  request.title = std::string(trim_white_space(name));
  request.sink = &sink;
  // The engine tells a prompt the app sent on its own from the user's.
  bots::mark_kickoff(session_id, prompt);
  auto sent = co_await engine::send_message(std::move(request));
  bots::take_kickoff(session_id, prompt);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  // Only a Created answer carries an index entry to announce; any other answer without an error
  // still counts as opened.
  if (auto* created = std::get_if<engine::Created>(&*sent)) {
    // The session exists by now, so a failed announcement must not escape: it would leave
    // start_routine_run before the opening entry is cleared and the watchdog is started.
    try {
      sink.emit("session_created",
                records::write_session_index_item(records::as_value, created->entry));
    } catch (const std::exception&) {
    }
  }
  co_return Result<>{};
}

}  // namespace

// Opens with a blank line because briefing_prompt appends the note directly to the routine's own
// prompt.
std::string new_output_note(const std::string& command, bool first_run, const std::string& body) {
  const std::string wording = first_run ? std::string(kFirstRunWording) : "printed something new";
  return "\n\nIts check `" + command + "` " + wording + ":\n\n```\n" + body + "\n```";
}

// Used for the first failure in a row only, since start_routine_run opens no session for later
// ones. The message goes into the prompt as it is, so the caller masks secrets first.
std::string failure_note(const std::string& command, const std::string& message) {
  return "\n\nIts check `" + command + "` failed (" + message +
         "). Say so in your report, so the bot can fix the check; no run starts while it keeps "
         "failing.";
}

// Joins the parts in a fixed order: who the run is, lateness and retry, the job, the check's note,
// then how to ask and report. Parts that don't apply are empty strings, so each one brings its own
// leading space or blank line.
std::string briefing_prompt(const routines::Routine& routine, const bots::Bot& bot,
                            const std::string& chat_id, std::optional<Lateness> lateness,
                            bool retry, const std::string& check_note, routines::Zone zone) {
  const std::string& b = bot.name;
  // Lower-cased because it lands in the middle of a sentence, after "set up to run".
  const std::string schedule = routines::ascii_lower(routines::describe_schedule(routine.schedule));
  const std::string restart =
      retry ? " The last run was cut off by a restart before it finished, so this one does its "
              "job again."
            : "";
  return "You are one run of the routine \"" + routine.name + "\" (" + routine.id + "), which " +
         b + " set up to run " + schedule + ". Nolm started you in " + b +
         "'s folder; you are not " + b + "'s chat, and the user never sees what you write." +
         lateness_note(lateness, zone) + restart + "\n\nThe routine's job:\n\n" + routine.prompt +
         check_note + "\n\nFor context, look first in this folder: `AGENTS.md`, `USER.md` and " +
         "`memory/` hold what " + b + " knows. If only " + b + " has it, ask with `nolm session " +
         "send " + chat_id + " \"<question>\"` and end your turn; its answer arrives here as a " +
         "message. When this run finds something " + b + " should know, end with it in a line " +
         "or two: that goes to " + b + " as a report, and " + b + " decides what the user " +
         "hears. When it finds nothing new, end with exactly `NOTHING NEW` and nothing else, so " +
         b + " is not woken. Don't make or change routines.";
}

// The check comes first, so unchanged output or a repeated failure ends the run before any session
// is made. Those endings and a missing chat record their own result and return success; an error
// return leaves the recording to routine_run_task.
asio::awaitable<Result<>> start_routine_run(events::EventSink& sink, bots::Bot bot,
                                            routines::Routine routine,
                                            std::optional<Lateness> lateness, bool retry,
                                            RunnerOptions options) {
  std::string check_note;
  // The check's result waits here and is filed under the session id, not saved at once, so output
  // counts as seen only once a run has dealt with it.
  std::optional<routines::CheckResult> pending;
  if (routine.check) {
    auto outcome = co_await run_check(*routine.check, bot.path, options.check_limit);
    if (outcome.ok) {
      // A matching hash alone is not enough: a check that was failing gets a run when it works
      // again, even if it prints what it printed before the failure.
      if (routine.check_hash && *routine.check_hash == outcome.hash && !routine.check_failing) {
        routines::CheckResult same{outcome.hash, false};
        auto result = routines::run_result("no_change");
        co_await routines::record_routine_result(routine.id, std::move(result), std::move(same),
                                                 sink);
        co_return Result<>{};
      }
      const std::string body = outcome.tail.empty() ? "(nothing)" : outcome.tail;
      check_note = new_output_note(*routine.check, !routine.check_hash, body);
      pending = routines::CheckResult{outcome.hash, false};
    } else {
      // A failure's text reaches the file, the log and the prompt: no secret in it.
      const std::string message = store::mask_secret_values(outcome.message).text;
      // The earlier hash is carried through a failure, so the next output that can be read is
      // still compared with the last good one.
      const std::string old_hash = routine.check_hash.value_or("");
      if (routine.check_failing) {
        routines::CheckResult failing{old_hash, true};
        auto result = routines::run_result("check_failed", message);
        co_await routines::record_routine_result(routine.id, std::move(result), std::move(failing),
                                                 sink);
        co_return Result<>{};
      }
      check_note = failure_note(*routine.check, message);
      pending = routines::CheckResult{old_hash, true};
    }
  }
  // No chat to report to: the run ends here, and its new output is told by
  // a later run.
  auto chat = co_await bots::latest_bot_chat(bot);
  if (!chat) {
    auto skipped = routines::run_result("skipped", "The bot has no chat");
    co_await routines::record_routine_result(routine.id, std::move(skipped), std::nullopt, sink);
    co_return Result<>{};
  }
  std::string prompt = briefing_prompt(routine, bot, chat->session_id, lateness, retry, check_note,
                                       options.clock.zone);
  const std::string session_id = to_string(new_uuid_v7());
  // These entries must exist before the session opens, because its turn may end early and whoever
  // takes the in-flight entry records the run.
  routines::enter_opening_run(session_id, routine.id);
  routines::enter_run_in_flight(session_id, routine.id);
  if (pending) routines::enter_pending_check(session_id, *pending);
  crash_point("routine run starting");
  // Noted before the opening, so that a restart from here on finds a started run and
  // recover_cut_off_runs can owe it a retry, or fail it if it was the retry.
  co_await routines::note_run_started(routine.id, session_id, retry);
  auto opened =
      co_await open_run_session(*chat, bot, session_id, routine.name, std::move(prompt), sink);
  routines::leave_opening_run(session_id);
  // Taking both entries back leaves the failure to be recorded once. The stored hash stays as it
  // was, so the same output is new again at the next start.
  if (!opened) {
    (void)routines::take_run_in_flight(session_id);
    (void)routines::take_pending_check(session_id);
    // The run task clears the mark with the failure it records.
    co_return opened;
  }
  analytics::track_feature_used("routine_run");
  const std::chrono::seconds limit = routines::run_time_limit(routine.schedule);
  auto executor = co_await asio::this_coro::executor;
  // Detached, so the start returns while the run goes on. The limit counts from here, after the
  // check and the opening, and the sink must outlive the wait.
  asio::co_spawn(executor, drive_routine_run(session_id, limit, sink, options.sleep),
                 asio::detached);
  co_return Result<>{};
}

asio::awaitable<void> routine_run_task(events::EventSink& sink, RunJob job, RunnerOptions options) {
  // Copied first, because the routine is moved into the start and its id is needed afterwards.
  const std::string id = job.routine.id;
  auto started = co_await start_routine_run(sink, std::move(job.bot), std::move(job.routine),
                                            job.lateness, job.retry, std::move(options));
  if (!started) {
    const std::string error = store::mask_secret_values(started.error()).text;
    log_line("[routine " + log_safe(id) + "] " + log_safe(error));
    auto failed = routines::run_result("failed", error);
    co_await routines::record_start_failure(id, std::move(failed), sink);
  }
  // Done last and on both paths: scheduler_pass skips a routine while it is marked as starting, so
  // clearing the mark before the failure is recorded could let a pass take it again too early.
  routines::remove_starting_routine(id);
  // The job's count of busy work goes with it.
}

}  // namespace nolm::routine_runner
