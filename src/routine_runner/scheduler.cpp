// The routine scheduler: once at start-up it turns runs a restart cut off
// into retries, then every pass it drops the routines of removed bots,
// decides which routines run, and hands each run to a task of its own.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

#include "base/crash_points.h"
#include "base/log.h"
#include "bots/bot_making.h"
#include "events/event_sink.h"
#include "nlohmann/json.hpp"
#include "routine_runner/routine_runner.h"
#include "routines/routine_file.h"
#include "routines/routine_time.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"

namespace nolm::routine_runner {

namespace {

namespace chrono = std::chrono;

constexpr chrono::seconds kLateAfter{120};

void log_failure(const std::string& error) { log_line("[routines] " + log_safe(error)); }

}  // namespace

RunnerOptions default_runner_options() {
  RunnerOptions options;
  // A test clock's seconds are shorter, and so are the waits counted in them.
  const chrono::milliseconds second = routines::routine_second();
  options.pass_period = options.pass_period * second.count() / 1000;
  options.sleep = [second](chrono::seconds d) -> asio::awaitable<void> {
    co_await runtime::sleep_for(chrono::milliseconds(d.count() * second.count()));
  };
  return options;
}

asio::awaitable<void> recover_cut_off_runs(events::EventSink& sink) {
  // Written only when a run was cut off, so a start with nothing to recover
  // leaves the data directory as it was. A failure here is not reported.
  auto guard = co_await routines::routines_lock().lock();
  auto list = co_await routines::load_routines();
  if (!list) co_return;
  bool changed = false;
  for (auto& routine : *list) {
    if (routine.run_owed && !routine.run_session) {
      // Taken by a pass, never started: owed again as it was taken. A due
      // run is due again at the time it was due, so a day gone by makes it
      // missed as any other.
      const routines::OwedRun owed = *std::exchange(routine.run_owed, std::nullopt);
      if (owed.retry) routine.retry_due = true;
      if (owed.asked) routine.run_asked = true;
      if (owed.due && !routine.paused) routine.next_run = owed.due;
      changed = true;
      continue;
    }
    routine.run_owed.reset();
    if (!routine.run_session) continue;
    routine.run_session.reset();
    if (routine.run_is_retry) {
      routine.run_is_retry = false;
      routine.last_result =
          routines::run_result("failed", "Cut off by a restart twice; waits for its next run");
    } else {
      routine.retry_due = true;
    }
    changed = true;
  }
  if (!changed) co_return;
  auto saved = co_await routines::save_routines(*list);
  guard.unlock();
  if (saved) sink.emit("routines_changed", nullptr);
}

asio::awaitable<std::vector<RunJob>> scheduler_pass(events::EventSink& sink,
                                                    const RunnerOptions& options, bool* timed) {
  if (timed) *timed = true;
  engine::SendGate gate = co_await engine::enter_send_gate();
  const auto asked = routines::take_run_now_requests();
  // The bots as the bot list loads them, its one-time set-up included.
  auto bots = co_await bots::load_bots();
  if (!bots) {
    log_failure(bots.error());
    co_return std::vector<RunJob>{};
  }
  const chrono::sys_seconds now = options.clock.now_seconds();
  routines::Zone zone = options.clock.zone;

  std::vector<RunJob> jobs;
  bool changed = false;
  bool missed = false;
  {
    auto guard = co_await routines::routines_lock().lock();
    auto list = co_await routines::load_routines();
    if (!list) {
      log_failure(list.error());
      co_return std::vector<RunJob>{};
    }
    auto has_bot = [&](const routines::Routine& r) {
      return std::ranges::find(*bots, r.bot_id, &bots::Bot::id) != bots->end();
    };
    changed = std::erase_if(*list, [&](const auto& r) { return !has_bot(r); }) > 0;

    for (auto& routine : *list) {
      std::optional<chrono::sys_seconds> due;
      if (routine.next_run && !routine.paused) {
        auto at = routines::read_routine_time(*routine.next_run);
        if (at && *at <= now) due = at;
      }
      const bool retry = routine.retry_due && !routine.paused;
      const bool asked_now = asked.contains(routine.id) || routine.run_asked;
      if (!due && !retry && !asked_now) continue;
      auto bot = std::ranges::find(*bots, routine.bot_id, &bots::Bot::id);
      if (bot == bots->end()) continue;
      if (routine.run_session || routines::is_starting_routine(routine.id)) {
        // Served at the first pass after the going run is recorded.
        if (asked_now) routines::add_run_now_request(routine.id);
        continue;
      }
      std::optional<Lateness> lateness;
      // What the save below owes until the run's start is recorded.
      routines::OwedRun owed{
          .due = due ? routine.next_run : std::nullopt, .retry = retry, .asked = asked_now};
      if (due) {
        auto next = routines::next_run_after(routine.schedule, now, zone);
        routine.next_run = next ? std::optional(routines::routine_time_text(*next)) : std::nullopt;
        changed = true;
        if (routine.schedule.at && !routines::same_local_date(*due, now, zone) && !retry &&
            !asked_now) {
          routine.last_result =
              routines::run_result("missed", "Missed " + routines::local_day_time(*due, zone) +
                                                 ": Nolm was not running then");
          missed = true;
          continue;
        }
        if (now - *due > kLateAfter) lateness = Lateness{*due, now - *due};
      }
      routine.retry_due = false;
      routine.run_asked = false;
      routine.run_owed = owed;
      changed = true;
      routines::add_starting_routine(routine.id);
      jobs.push_back(RunJob{*bot, routine, lateness, retry, gate.another()});
    }
    if (timed) *timed = routines::any_routine_timed(*list);

    if (changed) {
      if (auto saved = co_await routines::save_routines(*list); !saved) {
        for (const auto& job : jobs) routines::remove_starting_routine(job.routine.id);
        log_failure(saved.error());
        co_return std::vector<RunJob>{};
      }
      if (!jobs.empty()) crash_point("routine run taken");
    }
  }
  if (changed || missed) sink.emit("routines_changed", nullptr);
  co_return jobs;
}

asio::awaitable<void> schedule_routines(events::EventSink& sink, RunnerOptions options) {
  co_await recover_cut_off_runs(sink);
  auto executor = co_await asio::this_coro::executor;
  // The wait ends at the period or at a run-now request; a timer left
  // from a wait that a request ended wakes the loop at most once early.
  auto generation = std::make_shared<std::atomic<uint64_t>>(0);
  // After a pass that left no routine waiting for a time only a change or
  // a request wakes it, so an idle server sleeps. The first pass still
  // comes a period after the start: it also makes the first bot.
  bool timed = true;
  while (true) {
    const uint64_t mine = generation->load();
    if (timed) {
      asio::co_spawn(
          executor,
          [](std::shared_ptr<std::atomic<uint64_t>> gen, uint64_t mine,
             chrono::milliseconds period) -> asio::awaitable<void> {
            co_await runtime::sleep_for(period);
            if (gen->load() == mine) routines::scheduler_wakeup().notify_one();
          }(generation, mine, options.pass_period),
          asio::detached);
    }
    co_await routines::scheduler_wakeup().notified();
    generation->fetch_add(1);
    if (options.stopped && options.stopped->load()) co_return;
    auto jobs = co_await scheduler_pass(sink, options, &timed);
    for (auto& job : jobs) {
      asio::co_spawn(executor, routine_run_task(sink, std::move(job), options), asio::detached);
    }
  }
}

}  // namespace nolm::routine_runner
