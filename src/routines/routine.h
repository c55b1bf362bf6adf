#pragma once
// A bot's routine as "routines.json" keeps it: its schedule, the result of
// its last run, what its check printed last and the run that is going.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"

namespace nolm::routines {

struct Schedule {
  std::optional<uint32_t> every_minutes;
  std::optional<std::string> at;  // "HH:MM", local time
  std::vector<uint8_t> days;      // 0 Monday .. 6 Sunday; empty is every day
  friend bool operator==(const Schedule&, const Schedule&) = default;
};
NOLM_JSON_RECORD(Schedule, "Schedule", field("everyMinutes", &Schedule::every_minutes, kOmitNone),
                 field("at", &Schedule::at, kOmitNone), field("days", &Schedule::days, kDefault))

struct RunResult {
  std::string outcome;
  std::optional<std::string> text;
  std::string at;
  friend bool operator==(const RunResult&, const RunResult&) = default;
};
NOLM_JSON_RECORD(RunResult, "RunResult", field("outcome", &RunResult::outcome),
                 field("text", &RunResult::text, kOmitNone), field("at", &RunResult::at))

// A run a pass took and whose start has not been recorded yet: what the
// next start owes when a kill comes first. `due` is the `nextRun` the pass
// moved on from.
struct OwedRun {
  std::optional<std::string> due;
  bool retry = false;
  bool asked = false;
  friend bool operator==(const OwedRun&, const OwedRun&) = default;
};
NOLM_JSON_RECORD(OwedRun, "OwedRun", field("due", &OwedRun::due, kOmitNone),
                 field("retry", &OwedRun::retry, kDefault | kOmitFalse),
                 field("asked", &OwedRun::asked, kDefault | kOmitFalse))

struct Routine {
  std::string id;
  std::string bot_id;
  std::string name;
  std::string prompt;
  Schedule schedule;
  std::optional<std::string> check;
  bool paused = false;
  std::string created;
  std::optional<std::string> next_run;
  std::optional<RunResult> last_result;
  std::optional<std::string> check_hash;
  bool check_failing = false;
  std::optional<std::string> run_session;
  bool run_is_retry = false;
  bool retry_due = false;
  // Asked to run now and not taken by a pass yet.
  bool run_asked = false;
  std::optional<OwedRun> run_owed;
  friend bool operator==(const Routine&, const Routine&) = default;
};
NOLM_JSON_RECORD(Routine, "Routine", field("id", &Routine::id), field("botId", &Routine::bot_id),
                 field("name", &Routine::name), field("prompt", &Routine::prompt),
                 field("schedule", &Routine::schedule), field("check", &Routine::check, kOmitNone),
                 field("paused", &Routine::paused, kDefault), field("created", &Routine::created),
                 field("nextRun", &Routine::next_run), field("lastResult", &Routine::last_result),
                 field("checkHash", &Routine::check_hash, kOmitNone),
                 field("checkFailing", &Routine::check_failing, kDefault | kOmitFalse),
                 field("runSession", &Routine::run_session, kOmitNone),
                 field("runIsRetry", &Routine::run_is_retry, kDefault | kOmitFalse),
                 field("retryDue", &Routine::retry_due, kDefault | kOmitFalse),
                 field("runAsked", &Routine::run_asked, kDefault | kOmitFalse),
                 field("runOwed", &Routine::run_owed, kOmitNone))

}  // namespace nolm::routines
