#pragma once
// "routines.json" in the data directory: every bot's routines in one list,
// read whole and written whole. It has no lock file: one process-wide async
// lock orders every read-modify-write of it in this process.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "routines/routine.h"
#include "runtime/async_mutex.h"

namespace nolm::routines {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<Result<fs::path>> routines_path();

// A missing or blank file is the empty list; otherwise "could not open {}"
// or "could not parse {}" with the path and the cause. Never writes.
asio::awaitable<Result<std::vector<Routine>>> load_routines();
asio::awaitable<Result<>> save_routines(const std::vector<Routine>& list);

// Held from before a load until after its save.
runtime::AsyncMutex& routines_lock();

// Wakes the scheduler after a change saved through update_routines: one
// idle with nothing scheduled waits for that alone.
void routines_updated();

// Whether a routine waits for a pass: asked to run, or not paused with a
// next run or a retry due.
bool any_routine_timed(const std::vector<Routine>& list);

// The one read-modify-write step: under the lock, load, apply `change`
// (Result<T>(std::vector<Routine>&)), and save the list whether or not it
// changed. A failed load or change writes nothing.
template <class T, class Change>
asio::awaitable<Result<T>> update_routines(Change change) {
  auto guard = co_await routines_lock().lock();
  auto list_or = co_await load_routines();
  auto list = CO_TRY(std::move(list_or));
  Result<T> out = change(list);
  if (!out) co_return out;
  CO_TRY_VOID(co_await save_routines(list));
  routines_updated();
  co_return out;
}

// A result stamped with the current time.
RunResult run_result(std::string outcome, std::optional<std::string> text = std::nullopt);

}  // namespace nolm::routines
