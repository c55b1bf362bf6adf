// The watchdog of a routine run: at the run's limit, a run that no turn has
// recorded is taken over, archived, stopped and recorded "timed_out".

#include "base/log.h"
#include "engine/stop_delete.h"
#include "routine_runner/routine_runner.h"
#include "routines/routine_file.h"
#include "routines/schedule_text.h"
#include "store/session_updates.h"

namespace nolm::routine_runner {

asio::awaitable<void> drive_routine_run(std::string session_id, std::chrono::seconds limit,
                                        events::EventSink& sink, Sleep sleep) {
  co_await sleep(limit);
  // Whoever takes the entry first records the run; the stop below breaks
  // off a turn whose end then finds nothing.
  auto routine_id = routines::take_run_in_flight(session_id);
  if (!routine_id) co_return;
  (void)routines::take_pending_check(session_id);
  (void)routines::take_messaged_session(session_id);
  auto logged = [&](const std::string& error) {
    log_line("[routine " + log_safe(*routine_id) + "] " + log_safe(error));
  };
  store::SessionFlags settle{.archived = true};
  auto archived = co_await store::set_session_flags(session_id, settle);
  if (!archived) logged(archived.error());
  auto stopped = co_await engine::stop_session(session_id);
  if (!stopped) logged(stopped.error());
  const auto minutes = static_cast<uint32_t>(limit.count() / 60);
  auto timed_out =
      routines::run_result("timed_out", "Timed out after " + routines::interval_text(minutes));
  co_await routines::record_run_result(*routine_id, session_id, std::move(timed_out), std::nullopt,
                                       sink);
}

}  // namespace nolm::routine_runner
