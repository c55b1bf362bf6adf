#pragma once
// A bot's routine as "routines.json" keeps it and routine answers carry it:
// its schedule and the result of its last run. Records only; scheduling and
// running come with the routines.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"

namespace nolm::routines {

struct Schedule {
  std::optional<uint32_t> every_minutes;
  std::optional<std::string> at;  // "HH:MM"
  std::vector<uint8_t> days;      // written also when empty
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

struct Routine {
  std::string id;
  std::string bot;
  std::string name;
  std::string prompt;
  Schedule schedule;
  std::optional<std::string> check;
  bool paused = false;
  std::optional<std::string> next_run;
  std::optional<RunResult> last_result;
  std::optional<std::string> last_run;
  friend bool operator==(const Routine&, const Routine&) = default;
};
NOLM_JSON_RECORD(Routine, "Routine", field("id", &Routine::id), field("bot", &Routine::bot),
                 field("name", &Routine::name), field("prompt", &Routine::prompt),
                 field("schedule", &Routine::schedule), field("check", &Routine::check),
                 field("paused", &Routine::paused, kDefault), field("nextRun", &Routine::next_run),
                 field("lastResult", &Routine::last_result), field("lastRun", &Routine::last_run))

}  // namespace nolm::routines
