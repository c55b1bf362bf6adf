#include "server/startup_repairs.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "base/log.h"
#include "engine/auto_continue.h"
#include "runtime/blocking.h"
#include "store/session_index.h"
#include "store/worktree_paths.h"

namespace nolm::server {

namespace fs = std::filesystem;

// A session still marked running was left so by an earlier run, whose agent
// is gone.
asio::awaitable<void> reset_running_sessions() {
  auto reset = [](store::SessionList& list) {
    bool changed = false;
    for (auto& item : list) {
      if (item.status != records::SessionStatus::InProgress) continue;
      item.status = records::SessionStatus::Idle;
      changed = true;
    }
    return changed ? store::IndexChange::Save : store::IndexChange::Discard;
  };
  auto done = co_await store::change_index(std::move(reset));
  if (!done) log_line("[status reset err] " + log_safe(done.error()));
}

asio::awaitable<void> backfill_worktrees() {
  auto repair = [](store::SessionList& list) {
    return store::repair_worktree_sessions(list) ? store::IndexChange::Save
                                                 : store::IndexChange::Discard;
  };
  auto done = co_await store::change_index(std::move(repair));
  if (!done) log_line("[worktree backfill err] " + log_safe(done.error()));
}

asio::awaitable<void> restart_auto_continues(events::EventSink& sink) {
  auto sessions = co_await store::load_sessions();
  if (!sessions) {
    log_line("[auto-continue] could not read index: " + log_safe(sessions.error()));
    co_return;
  }
  for (const auto& item : *sessions) {
    if (item.continue_at) engine::spawn_auto_continue(item.session_id, *item.continue_at, sink);
  }
}

}  // namespace nolm::server
