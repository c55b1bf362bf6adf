/*
 * Lists, pauses, deletes and edits routines through the routines calls. The three changing
 * commands emit "routines_changed" themselves, with a null payload, once the change has succeeded;
 * a failure is returned without an event. The rows therefore name no event, and adding one there
 * would announce a change twice.
 */
#include "dispatch/routine_bodies.h"

#include <nlohmann/json.hpp>

#include "dispatch/common_args.h"
#include "dispatch/routine_args.h"
#include "dispatch/rows.h"
#include "events/event_sink.h"
#include "routines/routine_list.h"

namespace nolm::dispatch {

namespace {

// "routines_changed" only after a change that succeeded.
template <class T>
T changed(T result, events::EventSink& sink) {
  // For a Result this tests success, not the value inside. A failed result skips the event and is
  // returned with its error intact.
  if (result) sink.emit("routines_changed", nullptr);
  return result;
}

asio::awaitable<Result<std::vector<routines::Routine>>> list_routines_body(BotIdArgs a) {
  co_return co_await routines::list_routines(std::move(a.bot_id));
}
asio::awaitable<Result<routines::Routine>> set_routine_paused_body(SetRoutinePausedArgs a,
                                                                   events::EventSink& sink) {
  // The awaited call finishes before changed is entered, so the event cannot run ahead of the
  // change.
  co_return changed(co_await routines::set_routine_paused(std::move(a.id), std::nullopt, a.paused),
                    sink);
}
asio::awaitable<Result<>> delete_routine_body(IdArgs a, events::EventSink& sink) {
  // Does not go through changed, because the value of remove_routine is dropped and the answer is
  // an empty Result. A failure returns here, before the emit.
  CO_TRY_DISCARD(co_await routines::remove_routine(std::move(a.id), std::nullopt));
  sink.emit("routines_changed", nullptr);
  co_return Result<>{};
}
asio::awaitable<Result<routines::Routine>> update_routine_body(UpdateRoutineArgs a,
                                                               events::EventSink& sink) {
  co_return changed(
      co_await routines::update_routine(std::move(a.id), std::move(a.name), std::move(a.prompt)),
      sink);
}

}  // namespace

std::span<const Row> routine_rows() {
  static const Row rows[] = {
      {"list_routines", list_routines_body},
      {"set_routine_paused", set_routine_paused_body},
      {"delete_routine", delete_routine_body},
      {"update_routine", update_routine_body},
  };
  return rows;
}

}  // namespace nolm::dispatch
