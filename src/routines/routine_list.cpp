/*
 * Turns requests about routines into changes of the stored list. An operation that writes packs
 * its checks and its change into a lambda and passes it to update_routines, which runs it on a
 * freshly loaded list under the lock and saves only if it succeeds. Most lambdas find their target
 * through find_routine, whose pointer leads into that loaded list, and they answer with a copy
 * because the list is gone once the update ends. Reading takes the same lock but saves nothing.
 */
#include "routines/routine_list.h"

#include <algorithm>

#include "analytics/feature_usage.h"
#include "base/crash_points.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "bots/bot_lookups.h"
#include "nlohmann/json.hpp"
#include "routines/ascii_text.h"
#include "routines/routine_file.h"
#include "routines/routine_runs.h"
#include "routines/routine_time.h"
#include "runtime/notify.h"
#include "store/session_queries.h"

namespace nolm::routines {

namespace {

// " Daily " and "daily" are the same name; letters outside ASCII must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  return same_ignoring_ascii_case(trim_white_space(a), trim_white_space(b));
}

std::string new_routine_id(const std::vector<Routine>& list) {
  // Eight hex digits are short enough to repeat, so ids are drawn until one is not in the list.
  // The answer is unique only for the list passed in, which is why create_routine calls this under
  // the lock.
  while (true) {
    std::string id = "r" + to_string(new_uuid_v4()).substr(0, 8);
    if (std::ranges::find(list, id, &Routine::id) == list.end()) return id;
  }
}

std::optional<std::string> next_run_text(const Schedule& schedule, const RoutineClock& clock) {
  auto next = next_run_after(schedule, clock.now_seconds(), clock.zone);
  if (!next) return std::nullopt;
  return routine_time_text(*next);
}

const std::string kNeedsNameAndPrompt = "a routine needs a name and a prompt";

}  // namespace

asio::awaitable<Result<std::optional<bots::Bot>>> routine_bot(
    std::optional<std::string> bot, std::optional<std::string> from_session) {
  // A named bot wins, and the session is then not looked up at all. A session that is not found
  // gives no bot instead of an error; only a failed lookup is an error.
  if (bot) {
    auto found_or = co_await bots::find_bot(std::move(*bot));
    auto found = CO_TRY(std::move(found_or));
    co_return std::optional<bots::Bot>(std::move(found));
  }
  if (!from_session) co_return std::optional<bots::Bot>{};
  auto entry_or = co_await store::find_session(std::move(*from_session));
  auto entry = CO_TRY(std::move(entry_or));
  if (!entry) co_return std::optional<bots::Bot>{};
  co_return co_await bots::bot_for_path(entry->cwd);
}

// The pointer leads into `list`, so it holds only until the list grows, shrinks or is destroyed.
Result<Routine*> find_routine(std::vector<Routine>& list, std::string_view reference,
                              const std::optional<std::string>& bot_filter) {
  const std::string_view r = trim_white_space(reference);
  auto counts = [&](const Routine& routine) {
    return !bot_filter || routine.bot_id == *bot_filter;
  };
  // Ids get a full pass of their own before names, so a routine that is named like another one's
  // id cannot hide it.
  for (auto& routine : list) {
    if (routine.id == r && counts(routine)) return &routine;
  }
  Routine* found = nullptr;
  for (auto& routine : list) {
    if (!counts(routine) || !same_name(routine.name, r)) continue;
    // Names are kept unique per bot, not across bots. Without a filter, two bots that each have a
    // "daily" make that name ambiguous, and the caller is told to use an id instead of getting the
    // first match.
    if (found) {
      return std::unexpected("several routines are named " + std::string(r) + " — name one by id");
    }
    found = &routine;
  }
  if (!found) {
    return std::unexpected("no routine " + std::string(r) + " — `nolm bot routine ls` lists them");
  }
  return found;
}

asio::awaitable<Result<Routine>> create_routine(bots::Bot bot, std::string name, std::string prompt,
                                                Schedule schedule, std::optional<std::string> check,
                                                RoutineClock clock) {
  std::string trimmed_name(trim_white_space(name));
  std::string trimmed_prompt(trim_white_space(prompt));
  if (trimmed_name.empty() || trimmed_prompt.empty())
    co_return std::unexpected(kNeedsNameAndPrompt);
  // Worked out before the lock is taken, so a schedule without a next run is refused without
  // reading the file.
  auto next = next_run_text(schedule, clock);
  if (!next) co_return std::unexpected("that schedule never runs");
  if (check) {
    check = std::string(trim_white_space(*check));
    // A blank check is stored as no check.
    if (check->empty()) check.reset();
  }
  auto change = [&](std::vector<Routine>& list) -> Result<Routine> {
    // The limit and the name are checked on the list loaded under the lock. With 19 routines
    // stored, two creates at once cannot both pass: the second one loads 20 and is refused.
    const auto owned = std::ranges::count(list, bot.id, &Routine::bot_id);
    if (static_cast<size_t>(owned) >= kMaxRoutinesPerBot) {
      return std::unexpected("a bot holds at most " + std::to_string(kMaxRoutinesPerBot) +
                             " routines — remove one first");
    }
    for (const auto& routine : list) {
      if (routine.bot_id == bot.id && same_name(routine.name, trimmed_name)) {
        return std::unexpected("this bot already has a routine named " + trimmed_name +
                               " — remove it or pick another name");
      }
    }
    Routine made{.id = new_routine_id(list),
                 .bot_id = bot.id,
                 .name = trimmed_name,
                 .prompt = trimmed_prompt,
                 .schedule = schedule,
                 .check = check,
                 .created = routine_time_text(clock.now()),
                 .next_run = next};
    list.push_back(made);
    return made;
  };
  co_return co_await update_routines<Routine>(change);
}

Result<Routine> edit_routine(std::vector<Routine>& list, std::string_view reference,
                             const std::optional<std::string>& bot_filter, std::string_view name,
                             std::string_view prompt) {
  const std::string_view trimmed_name = trim_white_space(name);
  const std::string_view trimmed_prompt = trim_white_space(prompt);
  if (trimmed_name.empty() || trimmed_prompt.empty()) return std::unexpected(kNeedsNameAndPrompt);
  auto target = find_routine(list, reference, bot_filter);
  if (!target) return std::unexpected(std::move(target).error());
  for (const auto& routine : list) {
    // The routine itself is left out of the comparison, so changing "daily" to "Daily" is allowed.
    // Both checks come before the first assignment, so a refused edit leaves the list untouched.
    if (routine.id != (*target)->id && routine.bot_id == (*target)->bot_id &&
        same_name(routine.name, trimmed_name)) {
      return std::unexpected("this bot already has a routine named " + std::string(trimmed_name) +
                             " — pick another name");
    }
  }
  (*target)->name = trimmed_name;
  (*target)->prompt = trimmed_prompt;
  return **target;
}

asio::awaitable<Result<Routine>> update_routine(std::string reference, std::string name,
                                                std::string prompt) {
  auto change = [&](std::vector<Routine>& list) {
    // There is no bot filter here, so a name that two bots share fails as ambiguous and needs the
    // id.
    return edit_routine(list, reference, std::nullopt, name, prompt);
  };
  co_return co_await update_routines<Routine>(change);
}

asio::awaitable<Result<std::vector<Routine>>> list_routines(std::optional<std::string> bot_filter) {
  Result<std::vector<Routine>> list;
  {
    // The lock covers the read alone, so that it cannot fall in the middle of another task's save;
    // the filter then works on a private copy.
    auto guard = co_await routines_lock().lock();
    list = co_await load_routines();
  }
  if (list && bot_filter) {
    std::erase_if(*list, [&](const Routine& r) { return r.bot_id != *bot_filter; });
  }
  co_return list;
}

asio::awaitable<Result<Routine>> set_routine_paused(std::string reference,
                                                    std::optional<std::string> bot_filter,
                                                    bool paused, RoutineClock clock) {
  auto change = [&](std::vector<Routine>& list) -> Result<Routine> {
    auto target = find_routine(list, reference, bot_filter);
    if (!target) return std::unexpected(std::move(target).error());
    Routine& routine = **target;
    routine.paused = paused;
    // Resuming counts from the current time, so runs that fell due during the pause are not made
    // up. Pausing leaves run_asked alone, so a run already asked for still stands.
    routine.next_run = paused ? std::nullopt : next_run_text(routine.schedule, clock);
    return routine;
  };
  co_return co_await update_routines<Routine>(change);
}

asio::awaitable<Result<Routine>> remove_routine(std::string reference,
                                                std::optional<std::string> bot_filter) {
  auto change = [&](std::vector<Routine>& list) -> Result<Routine> {
    auto target = find_routine(list, reference, bot_filter);
    if (!target) return std::unexpected(std::move(target).error());
    // Moved out before the erase, which shifts later elements into this slot and ends the
    // pointer's use. The pointer minus data() is the index: 2 for the third routine.
    Routine removed = std::move(**target);
    list.erase(list.begin() + (*target - list.data()));
    return removed;
  };
  co_return co_await update_routines<Routine>(change);
}

asio::awaitable<Result<Routine>> run_routine_now(std::string reference,
                                                 std::optional<std::string> bot_filter) {
  auto change = [&](std::vector<Routine>& list) -> Result<Routine> {
    // The ask is a flag and not a count, so asking twice before it is cleared leaves one ask.
    auto target = find_routine(list, reference, bot_filter);
    if (!target) return std::unexpected(std::move(target).error());
    // Kept in the file until a pass takes it, so a kill before that pass
    // loses no run that was answered.
    (*target)->run_asked = true;
    return **target;
  };
  auto found = co_await update_routines<Routine>(change);
  if (found) {
    crash_point("routine run asked");
    // The file carries the ask alone: a pass that took it between the write
    // and a second, in-memory copy left that copy to start another run.
    scheduler_wakeup().notify_one();
  }
  co_return found;
}

void track_routine_added(const Schedule& schedule, bool has_check) noexcept {
  // The function is noexcept, so an exception leaving it would end the process. Building the JSON
  // can throw too, which is why it sits inside the try; a lost usage event does not disturb the
  // caller.
  try {
    nlohmann::json properties = {{"schedule", schedule.every_minutes ? "every" : "at"},
                                 {"check", has_check}};
    analytics::track_event("routine_added", properties);
  } catch (...) {
  }
}

}  // namespace nolm::routines
