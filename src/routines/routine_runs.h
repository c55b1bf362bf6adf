#pragma once
// Routine runs in progress, keyed by the session id each run sends to, and
// the outcome of a run's turn. Least form: the map and the outcomes live in
// memory; scheduling and the run records come with the routines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolm::routines {

// The routines register a run's session before sending to it.
void register_routine_run(std::string session_id, std::string run_id);
std::optional<std::string> routine_map_lookup(std::string_view session_id);

enum class RunOutcome { Replied, Silent, Failed };
struct FinishedRun {
  std::string run_id;
  std::string session_id;
  RunOutcome outcome = RunOutcome::Replied;
  std::optional<std::string> text;
};

// For a routine run's session: records the outcome of its turn, ends the
// run and answers true; false for any other session.
bool finish_routine_run(std::string_view session_id, std::optional<std::string> text,
                        bool succeeded);

// No text, or a text that once trimmed and stripped of trailing full stops
// is empty or "nothing new" in any letter case.
bool is_silent_reply(const std::optional<std::string>& text);

// The sessions of routine runs that messaged the chat of the bot they work
// for: such a run counts as having replied.
void note_routine_reply(std::string session_id);
bool routine_replied(std::string_view session_id);

std::vector<FinishedRun> finished_runs_for_tests();
void forget_routine_runs_for_tests();

}  // namespace nolm::routines
