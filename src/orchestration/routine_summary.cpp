/*
 * Builds the answer form of a routine by looking up its bot's name and moving or formatting the
 * stored fields into a summary. The routine is taken by value, so its strings can be moved out
 * once the lookup has used the bot's id.
 */
#include "orchestration/routine_summary.h"

#include <algorithm>

#include "bots/bot_list.h"
#include "bots/bot_making.h"
#include "routines/schedule_text.h"

namespace nolm::orchestration {

asio::awaitable<protocol::RoutineSummary> summarize_routine(routines::Routine routine) {
  // Starts as the id, so a failed read or an unknown bot needs no branch of its own.
  std::string bot = routine.bot_id;
  if (auto bots = co_await bots::load_bots()) {
    auto found = std::ranges::find(*bots, routine.bot_id, &bots::Bot::id);
    if (found != bots->end()) bot = found->name;
  }
  protocol::RoutineSummary out;
  out.id = std::move(routine.id);
  out.bot = std::move(bot);
  out.name = std::move(routine.name);
  out.prompt = std::move(routine.prompt);
  out.schedule = routines::describe_schedule(routine.schedule);
  out.check = std::move(routine.check);
  out.paused = routine.paused;
  // As stored, in UTC: the page and the client read it as a time.
  out.next_run = std::move(routine.next_run);
  if (routine.last_result) {
    auto& last = *routine.last_result;
    // An outcome "ok" with the text "3 new" gives "ok: 3 new", and without a text just "ok". A
    // routine with no last result leaves both fields at their defaults.
    out.last_result = last.text ? last.outcome + ": " + *last.text : last.outcome;
    out.last_run = last.at;
  }
  co_return out;
}

}  // namespace nolm::orchestration
