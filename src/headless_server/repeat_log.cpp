/*
 * Holds back repeated log lines by kind. A kind's map entry marks its window as open and counts
 * the lines held; one task per kind reports that count and removes the entry after a quiet window.
 */
#include "headless_server/repeat_log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "runtime/runtime.h"

namespace nolm::server {

RepeatLog::RepeatLog(std::string prefix, std::chrono::steady_clock::duration window)
    : prefix_(std::move(prefix)), window_(window) {}

void RepeatLog::note(const asio::any_io_executor& executor, const std::string& kind,
                     const std::string& line) {
  {
    std::lock_guard guard(lock_);
    auto [at, first] = counted_.try_emplace(kind, 0);
    if (!first) {
      ++at->second;
      return;
    }
  }
  log_line(line);
  flush_after_window(executor, kind);
}

// The task keeps a plain pointer to this object, which must outlive it.
void RepeatLog::flush_after_window(const asio::any_io_executor& executor, std::string kind) {
  auto flush = [](RepeatLog* self, std::string kind) -> asio::awaitable<void> {
    for (;;) {
      co_await runtime::sleep_for(self->window_);
      std::uint64_t held = 0;
      {
        std::lock_guard guard(self->lock_);
        auto at = self->counted_.find(kind);
        // The entry is still there, since only this task erases its kind. Five lines held give "(5
        // more)"; if the next window holds none, the task ends.
        held = at->second;
        // A quiet window ends the kind: its next line is written whole.
        if (held == 0) {
          self->counted_.erase(at);
          co_return;
        }
        at->second = 0;
      }
      log_line(self->prefix_ + kind + " (" + std::to_string(held) + " more)");
    }
  };
  asio::co_spawn(executor, flush(this, std::move(kind)), asio::detached);
}

}  // namespace nolm::server
