/*
 * Gives tests a fixture that runs single scheduler passes against a settable clock, with sleeps
 * that end at once, and counts the change events those passes emit.
 */
#pragma once
// The routine runner's tests: bots and routines in a data directory of the
// test's own, a clock the test sets and Berlin's zone.

#include <atomic>
#include <memory>

#include "base/time.h"
#include "events/event_sink.h"
#include "routine_runner/routine_runner.h"
#include "routines/routine_time.h"
#include "routines/routines_support.h"

namespace nolm::routine_runner::testing {

using nolm::testing::run;
using std::chrono::sys_seconds;

inline sys_seconds utc(std::string_view text) { return parse_rfc3339_parts(text).value().utc; }

class RunnerTest : public routines::testing::RoutinesTest {
 protected:
  RunnerTest() {
    options_.clock.zone = routines::named_zone("Europe/Berlin");
    // Shares the counter with now_, so set_now takes effect even in copies of the options. Time
    // stands still between calls and starts at the Unix epoch.
    options_.clock.now = [now = now_] {
      return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(now->load()));
    };
    options_.check_limit = std::chrono::seconds(60);
    options_.sleep = [](std::chrono::seconds) -> asio::awaitable<void> { co_return; };
  }
  void set_now(std::string_view text) { now_->store(utc(text).time_since_epoch().count()); }
  size_t changes() const {
    size_t n = 0;
    for (const auto& e : capture_.events()) n += e.name == "routines_changed";
    return n;
  }
  std::vector<RunJob> pass() { return run(scheduler_pass(sink_, options_)); }

  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(0);
  RunnerOptions options_;
  events::EventSink sink_;
  // Declared after sink_, which it is built on, so it is also destroyed first.
  events::EventCapture capture_{sink_};
};

}  // namespace nolm::routine_runner::testing
