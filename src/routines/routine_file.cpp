/*
 * Reads and writes the whole routine list as one JSON file and owns the lock that orders those
 * steps. The load and the save resolve the path anew each time and take no lock themselves;
 * update_routines wraps the pair in routines_lock and then calls routines_updated.
 */
#include "routines/routine_file.h"

#include "routines/routine_runs.h"
#include "routines/routine_time.h"
#include "runtime/notify.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::routines {

void routines_updated() { scheduler_wakeup().notify_one(); }

bool any_routine_timed(const std::vector<Routine>& list) {
  for (const auto& routine : list) {
    // A paused routine counts through run_asked alone; a next_run or retry_due it still carries is
    // ignored.
    if (routine.run_asked || (!routine.paused && (routine.next_run || routine.retry_due)))
      return true;
  }
  return false;
}

asio::awaitable<Result<fs::path>> routines_path() {
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  co_return dir / "routines.json";
}

asio::awaitable<Result<std::vector<Routine>>> load_routines() {
  auto path_or = co_await routines_path();
  auto path = CO_TRY(std::move(path_or));
  auto list = co_await store::read_json_file<std::vector<Routine>>(path);
  if (!list) co_return std::unexpected(std::move(list).error().message);
  co_return std::move(*list);
}

asio::awaitable<Result<>> save_routines(const std::vector<Routine>& list) {
  auto path_or = co_await routines_path();
  auto path = CO_TRY(std::move(path_or));
  co_return co_await store::write_json_file(path, list);
}

runtime::AsyncMutex& routines_lock() {
  // Allocated once and never freed, so a coroutine still using it at process exit does not meet a
  // destroyed mutex.
  static auto* lock = new runtime::AsyncMutex;
  return *lock;
}

RunResult run_result(std::string outcome, std::optional<std::string> text) {
  return RunResult{
      .outcome = std::move(outcome), .text = std::move(text), .at = routine_now_text()};
}

}  // namespace nolm::routines
