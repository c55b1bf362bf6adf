/*
 * Keeps the list of tasks held on other machines in one JSON file. Adding, dropping and forgetting
 * hold one lock from the read to the write, while the two look-ups read without it. Adding and
 * forgetting also look at which machines the list names, so that an installed hook learns of a
 * machine's first task and the caller of a forget learns that fewer machines are left.
 */
#include "remote/remote_tasks.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/log.h"
#include "runtime/async_mutex.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::remote {

namespace {

namespace fs = std::filesystem;

// Made on first use and never destroyed, so a coroutine still running at process exit can use it.
runtime::AsyncMutex& remote_tasks_lock() {
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

asio::awaitable<Result<fs::path>> remote_tasks_path() {
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  co_return dir / "remote-tasks.json";
}

asio::awaitable<Result<std::vector<Remote>>> read_tasks(const fs::path& path) {
  auto read = co_await store::read_json_file<std::vector<Remote>>(path);
  if (!read) co_return std::unexpected(read.error().message);
  co_return std::move(*read);
}

}  // namespace

asio::awaitable<std::vector<Remote>> load_remote_tasks() {
  auto path = co_await remote_tasks_path();
  if (!path) co_return std::vector<Remote>{};
  auto tasks = co_await read_tasks(*path);
  if (!tasks) co_return std::vector<Remote>{};
  co_return std::move(*tasks);
}

asio::awaitable<Result<std::optional<Remote>>> remote_task_for(std::string session_id) {
  auto path_or = co_await remote_tasks_path();
  auto path = CO_TRY(std::move(path_or));
  auto tasks_or = co_await read_tasks(path);
  auto tasks = CO_TRY(std::move(tasks_or));
  for (auto& t : tasks) {
    if (t.child == session_id) co_return std::optional<Remote>(std::move(t));
  }
  co_return std::optional<Remote>{};
}

namespace {

// Guards the hook slot alone. It blocks the thread, so it must not be held across a co_await.
std::mutex& hook_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}
std::function<void()>& first_task_hook() {
  static auto* hook = new std::function<void()>();
  return *hook;
}

}  // namespace

void set_first_task_of_machine_hook(std::function<void()> hook) {
  std::lock_guard guard(hook_lock());
  first_task_hook() = std::move(hook);
}

asio::awaitable<Result<>> add_remote_task(Remote entry) {
  auto guard = co_await remote_tasks_lock().lock();
  auto path_or = co_await remote_tasks_path();
  auto path = CO_TRY(std::move(path_or));
  auto tasks_or = co_await read_tasks(path);
  auto tasks = CO_TRY(std::move(tasks_or));
  // One entry per task: a second attach of it was refused before.
  if (std::ranges::any_of(tasks, [&](const Remote& r) { return r.child == entry.child; }))
    co_return Result<>{};
  // Worked out before the push: afterwards the new entry would match its own machine, and `entry`
  // has been moved from.
  const bool first_of_machine =
      std::ranges::none_of(tasks, [&](const Remote& r) { return r.machine == entry.machine; });
  tasks.push_back(std::move(entry));
  CO_TRY_VOID(co_await store::write_json_file(path, tasks));
  if (first_of_machine) {
    // The hook is copied out and called after its mutex is released, so it may install another
    // hook without a deadlock. The file's lock is still held, so the hook must not wait for a call
    // that changes the list.
    std::function<void()> hook;
    {
      std::lock_guard hook_guard(hook_lock());
      hook = first_task_hook();
    }
    if (hook) hook();
  }
  co_return Result<>{};
}

asio::awaitable<Result<size_t>> drop_remote_tasks_of(std::string session_id) {
  auto guard = co_await remote_tasks_lock().lock();
  auto path_or = co_await remote_tasks_path();
  auto path = CO_TRY(std::move(path_or));
  auto tasks_or = co_await read_tasks(path);
  auto tasks = CO_TRY(std::move(tasks_or));
  // A session can match on both sides: with one entry of child s1 and parent s0 and another of
  // child s2 and parent s1, dropping s1 removes both and answers 2.
  const size_t dropped = std::erase_if(
      tasks, [&](const Remote& r) { return r.child == session_id || r.parent == session_id; });
  if (dropped == 0) co_return dropped;
  CO_TRY_VOID(co_await store::write_json_file(path, tasks));
  co_return dropped;
}

asio::awaitable<Result<bool>> forget_remote_tasks(std::vector<std::string> children,
                                                  std::function<void()> when_fewer) {
  if (children.empty()) co_return false;
  auto guard = co_await remote_tasks_lock().lock();
  auto path_or = co_await remote_tasks_path();
  auto path = CO_TRY(std::move(path_or));
  auto tasks_or = co_await read_tasks(path);
  auto tasks = CO_TRY(std::move(tasks_or));
  // Counts distinct machines, not entries: with tasks a and b on m1 and c on m2, forgetting a
  // leaves 2 and answers false, while forgetting c leaves 1 and answers true.
  auto machines = [](const std::vector<Remote>& list) {
    std::set<std::string> ids;
    for (const auto& r : list) ids.insert(r.machine);
    return ids.size();
  };
  const size_t before = machines(tasks);
  std::erase_if(tasks, [&](const Remote& r) {
    return std::ranges::find(children, r.child) != children.end();
  });
  // A failed write is logged and the machines still counted: the entries are
  // gone from this round either way, and the shared list follows them.
  auto written = co_await store::write_json_file(path, tasks);
  if (!written) log_line("[remote reports err] " + log_safe(written.error()));
  const bool fewer = machines(tasks) < before;
  if (fewer && when_fewer) when_fewer();
  co_return fewer;
}

}  // namespace nolm::remote
