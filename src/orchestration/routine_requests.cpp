/*
 * Each handler settles which bot the request concerns, calls into the routines module and turns
 * the outcome into one response, so a failed Result ends as an error response. Pausing, removing
 * and running look the routine up under a filter built from the sending session, while adding and
 * listing also accept a bot named in the request. Handlers that add, change or remove a routine
 * emit "routines_changed" only after that succeeded, and before the summary is built.
 */
#include "orchestration/routine_requests.h"

#include "base/unicode.h"
#include "events/event_sink.h"
#include "nlohmann/json.hpp"
#include "orchestration/routine_summary.h"
#include "routines/routine_list.h"

namespace nolm::orchestration {

namespace p = protocol;
using Reply = asio::awaitable<p::Response>;

namespace {

p::Response refused(std::string message) { return p::response::Error{std::move(message)}; }

// The bot's id as the filter of a request; none lists or finds in all.
asio::awaitable<Result<std::optional<std::string>>> bot_filter(
    std::optional<std::string> from_session) {
  // No bot is named here, so the sending session alone decides. A failed lookup goes up as an
  // error and must not turn into the empty filter, which would widen the request to all bots.
  auto bot_or = co_await routines::routine_bot(std::nullopt, std::move(from_session));
  auto bot = CO_TRY(std::move(bot_or));
  if (!bot) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(bot->id);
}

// Takes the whole Result, so a handler can pass on what it got; on failure no summary is made.
asio::awaitable<p::Response> answer(Result<routines::Routine> routine) {
  if (!routine) co_return refused(std::move(routine).error());
  auto summary = co_await summarize_routine(std::move(*routine));
  co_return p::response::Routine{std::move(summary)};
}

}  // namespace

Reply handle_request(RequestContext& ctx, const p::AddRoutine& req) {
  auto bot = co_await routines::routine_bot(req.bot, req.from_session_id);
  if (!bot) co_return refused(std::move(bot).error());
  // The Result above fails when the lookup does; an empty optional means it worked but gave no
  // bot. Listing reads that as no filter, but a new routine needs an owner.
  if (!*bot) co_return refused("pass --bot: this isn't a bot's chat");
  // A check of nothing but white space, such as "  ", counts as none when the schedule is parsed.
  const bool has_check = req.check && !trim_white_space(*req.check).empty();
  auto schedule = routines::parse_schedule(req.every, req.at, req.days, has_check);
  if (!schedule) co_return refused(std::move(schedule).error());
  auto made = co_await routines::create_routine(std::move(**bot), req.name, req.prompt, *schedule,
                                                req.check);
  if (!made) co_return refused(std::move(made).error());
  // Must come before the return, which moves `made` away.
  routines::track_routine_added(made->schedule, made->check.has_value());
  ctx.sink.emit("routines_changed", nullptr);
  co_return co_await answer(std::move(made));
}

Reply handle_request(RequestContext&, const p::ListRoutines& req) {
  auto bot = co_await routines::routine_bot(req.bot, req.from_session_id);
  if (!bot) co_return refused(std::move(bot).error());
  std::optional<std::string> filter;
  if (*bot) filter = (*bot)->id;
  auto list = co_await routines::list_routines(std::move(filter));
  if (!list) co_return refused(std::move(list).error());
  p::response::Routines out;
  // Summaries are awaited one after another, so the answer keeps the order of the list; the bots
  // are read again for each routine.
  for (auto& routine : *list)
    out.routines.push_back(co_await summarize_routine(std::move(routine)));
  co_return out;
}

Reply handle_request(RequestContext& ctx, const p::SetRoutinePaused& req) {
  auto filter = co_await bot_filter(req.from_session_id);
  if (!filter) co_return refused(std::move(filter).error());
  auto changed = co_await routines::set_routine_paused(req.routine, *filter, req.paused);
  if (changed) ctx.sink.emit("routines_changed", nullptr);
  co_return co_await answer(std::move(changed));
}

Reply handle_request(RequestContext& ctx, const p::RemoveRoutine& req) {
  auto filter = co_await bot_filter(req.from_session_id);
  if (!filter) co_return refused(std::move(filter).error());
  auto removed = co_await routines::remove_routine(req.routine, *filter);
  if (removed) ctx.sink.emit("routines_changed", nullptr);
  co_return co_await answer(std::move(removed));
}

Reply handle_request(RequestContext&, const p::RunRoutine& req) {
  auto filter = co_await bot_filter(req.from_session_id);
  if (!filter) co_return refused(std::move(filter).error());
  co_return co_await answer(co_await routines::run_routine_now(req.routine, *filter));
}

}  // namespace nolm::orchestration
